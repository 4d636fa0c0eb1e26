// The outside providers' replies, as the product reads them.
#include "api_types/providers.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// Replies are only read here, not written, so the checks look at single fields instead of using
// golden. The table at the end covers absent, null, repeated and surplus values for each
// provider's types.
TEST(Records, ProviderReplies) {
  namespace gd = google_drive_storage_adaptor;
  namespace od = onedrive_storage_adaptor;
  // The reply carries keys such as expires_in and id_token that the checks do not look at; their
  // presence must not make the read fail.
  auto token = json::from_json_bytes<oauth::TokenResponse>(
      R"({"access_token":"a","expires_in":3599,"scope":"x","token_type":"Bearer","id_token":"e.y.z"})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token.view(), "a");
  // An absent refresh_token reads as empty and not as an error, so callers have to test it before
  // use.
  EXPECT_FALSE(token->refresh_token);
  // The first file has just an id and the second has a null webViewLink. Both must read, or one
  // sparse entry would lose the whole page.
  auto drive = json::from_json_bytes<gd::PagedResponse>(
      R"({"nextPageToken":"","files":[{"id":"1"},{"id":"2","name":"n","webViewLink":null}]})");
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->files->at(1).name, "n");
  EXPECT_EQ(drive->next_page_token, "");
  // The key @odata.nextLink cannot be a C++ name, so this pins its mapping to odata_next_link. The
  // folder and size of the entry are extra to the name being checked.
  auto children = json::from_json_bytes<od::DriveChildrenResponse>(
      R"({"value":[{"name":"a","size":3,"folder":{"childCount":0}}],"@odata.nextLink":"https://graph/next"})");
  ASSERT_TRUE(children);
  EXPECT_EQ(children->value.at(0).name, "a");
  EXPECT_EQ(children->odata_next_link, "https://graph/next");
  // A look at a locks folder: what each entry is and the provider's time of its last write.
  auto entries = json::from_json_bytes<od::ChildEntriesResponse>(
      R"({"value":[{"name":"a","lastModifiedDateTime":"2026-01-02T03:04:05Z","size":3,"file":{}},)"
      R"({"name":"b","folder":{"childCount":2},"size":0}]})");
  ASSERT_TRUE(entries);
  // 1767323045 seconds is 2026-01-02T03:04:05Z, the text given for the first entry.
  EXPECT_EQ(entries->value.at(0).last_modified_date_time, DateTime::from_unix(1767323045));
  // Presence of the folder object is what tells a folder from a file: entry a has a file object
  // and no folder, entry b has a folder with two children.
  EXPECT_FALSE(entries->value.at(0).folder);
  EXPECT_TRUE(entries->value.at(1).folder);
  EXPECT_FALSE(entries->value.at(1).last_modified_date_time);
  // Unlike the OneDrive entries above, the size arrives as a string here, and the first entry has
  // no size at all.
  auto listed = json::from_json_bytes<gd::ListedFilesPage>(
      R"({"files":[{"name":"locks/a","mimeType":"application/vnd.google-apps.folder",)"
      R"("modifiedTime":"2026-01-02T03:04:05.678Z"},{"name":"locks/b","size":"12"}]})");
  ASSERT_TRUE(listed);
  // The fraction .678 must survive as 678,000,000 nanoseconds; dropping it would make two writes
  // within one second look equal.
  EXPECT_EQ(listed->files->at(0).modified_time, DateTime::from_unix(1767323045, 678'000'000));
  EXPECT_EQ(listed->files->at(1).size, "12");
  // For FileResource the length in the message is the position where reading stopped. With one
  // element, name at index 1 may be absent, so the reader goes on and fails at index 2. DriveItem
  // skips unknown keys, yet their values must still be well-formed JSON, as the row with the
  // broken id shows.
  examples({
      {as<gd::ListedFile>(), R"({"modifiedTime":"yesterday"})", "input contains invalid characters"},
      {as<od::ChildEntry>(), R"({"size":-1})", "invalid value: integer `-1`, expected u64"},
      {as<oauth::TokenResponse>(), R"({"access_token":"a","refresh_token":null})", "ok"},
      {as<oauth::TokenResponse>(), R"(["a","r"])", "ok"},
      {as<oauth::TokenResponse>(), R"({"refresh_token":"r"})", "missing field `access_token`"},
      {as<oauth::TokenResponse>(), R"({"access_token":5})", "invalid type: integer `5`, expected a string"},
      {as<gd::TokenResponse>(), R"(["a","r"])", "trailing characters"},
      {as<gd::TokenResponse>(), R"({"access_token":"a","refresh_token":"r"})", "ok"},
      {as<google_auth::GoogleUserInfo>(), R"({"id":"1"})", "missing field `email`"},
      {as<onedrive_auth::MicrosoftUserInfo>(), R"({"sub":"s","preferred_username":"p"})", "ok"},
      {as<onedrive_auth::MicrosoftUserInfo>(), R"({"email":"e"})", "missing field `sub`"},
      {as<google_auth::FileListResponse>(), "{}", "ok"},
      {as<google_auth::FileListResponse>(), R"({"files":[{"name":"x"}]})", "missing field `id`"},
      {as<gd::PagedResponse>(), "{}", "ok"},
      {as<gd::FileResource>(), R"(["id","n",null])", "ok"},
      {as<gd::FileResource>(), R"(["id"])", "invalid length 2, expected struct FileResource with 3 elements"},
      {as<gd::FileResource>(), "[]", "invalid length 0, expected struct FileResource with 3 elements"},
      {as<gd::FileResource>(), R"({"id":"1","name":null})", "invalid type: null, expected a string"},
      {as<gd::FileResource>(), R"({"id":"1","name":"a","name":"b"})", "duplicate field `name`"},
      {as<od::DriveItem>(), R"({"webUrl":"https://x"})", "ok"},
      {as<od::DriveItem>(), R"({"Name":"a","webUrl":null})", "ok"},
      {as<od::DriveItem>(), R"({"name":null})", "invalid type: null, expected a string"},
      {as<od::DriveItem>(), R"({"webUrl":null,"webUrl":"u"})", "duplicate field `webUrl`"},
      {as<od::DriveItem>(), R"({"id":{"bad":}})", "expected value"},
      {as<od::DriveItem>(), "[]", "ok"},
      {as<od::DriveItem>(), R"(["a",null])", "ok"},
      {as<od::DriveItem>(), R"(["a",null,1])", "trailing characters"},
      {as<od::DriveItem>(), "\"a\"", "invalid type: string \"a\", expected struct DriveItem"},
      {as<od::DriveItem>(), "{} x", "trailing characters"},
      {as<od::DriveChildrenResponse>(), "{}", "ok"},
      {as<od::DriveChildrenResponse>(), R"({"value":null})", "invalid type: null, expected a sequence"},
      {as<od::DriveChildrenResponse>(), R"({"value":[{"name":1}]})", "invalid type: integer `1`, expected a string"},
  });
}

}  // namespace
}  // namespace vm::api
