// The Google Drive adaptor against the loopback Google double: construction and token
// refresh, the object operations' request shapes, the folder tree and its caches, the single
// refresh after a 401.
#include "adapters/storage/google_drive/google_drive_storage_adaptor.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "doubles/common/http_forms.h"
#include "doubles/google/google_double.h"
#include "log/log.h"
#include "support/storages/get_limit.h"
#include "support/storages/google_drive_double.h"

namespace vm {
namespace {

using test::DriveFile;
using test::Fault;
using test::GoogleDouble;

const Uuid kStorage = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();
const std::string kUser = "0190a7b2-0000-7000-8000-00000000000a";
// Tests that need further objects vary the letter and keep the length of 64, so their keys differ
// in the hash alone.
const std::string kHash(64, 'c');
constexpr std::string_view kFiles = "/drive/v3/files";
constexpr std::string_view kUpload = "/upload/drive/v3/files";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

GoogleEndpoints endpoints_of(const GoogleDouble& g) { return test::google_endpoints(g); }

using test::google_drive_credentials;

GoogleDriveCredentials credentials_for(GoogleDouble& g, std::string root_folder_id) {
  return test::google_drive_config(g, std::move(root_folder_id));
}

// The decoded query pairs of a logged request.
test::FormPairs query_of(const test::LoggedRequest& r) {
  // A query that cannot be parsed becomes an empty list, so the comparison in the test fails with
  // a readable difference.
  return test::parse_form(test::raw_query(r.target)).value_or(test::FormPairs{});
}

std::string q_of(const test::LoggedRequest& r) { return test::form_value(query_of(r), "q").value_or(""); }

// Each test gets its own fixture object and so its own double, with an empty Drive tree and
// request log. Tests act through an adaptor and then check two sides: the requests the double
// logged and the items it holds.
class GoogleDriveAdaptor : public ::testing::Test {
 protected:
  void SetUp() override {
    google.start();
    // Adaptors are given this folder as their root, so the tests look for "vaultmere" beneath it
    // and not beneath the Drive root.
    root = google.add_folder("Vaultmere Backups", google.drive_root_id());
  }

  // Building an adaptor can itself send a token request, so tests that compare whole call lists
  // clear the log after calling this. A failed construction is recorded as a test failure and
  // gives a null pointer.
  std::unique_ptr<GoogleDriveStorageAdaptor> make(bool restored = false) {
    auto creds = credentials_for(google, root);
    auto r = restored
                 ? GoogleDriveStorageAdaptor::new_for_restored_files(std::move(creds), kStorage, endpoints_of(google))
                 : GoogleDriveStorageAdaptor::create(std::move(creds), kStorage, endpoints_of(google));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? std::move(*r) : nullptr;
  }

  // "METHOD path" of every request since the log was cleared.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    // The path leaves out the query, so searches for folders, searches for files and list pages
    // all read "GET /drive/v3/files". Tests tell them apart through query_of or q_of.
    for (const auto& r : google.server().requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // The count starts from the last clear_log, so a test either clears the log or compares with an
  // earlier count.
  std::size_t token_requests() { return google.server().count("POST", "/token"); }

  // This reads the double's tree directly and adds nothing to the request log, so it can be used
  // between an operation and a check of its calls.
  std::optional<DriveFile> chunk_file(const std::string& user, const std::string& name) {
    return google.at_path(root, {"vaultmere", user, name});
  }

  GoogleDouble google;
  std::string root;
};

// --- construction and the access token ---

TEST_F(GoogleDriveAdaptor, ConstructionRefreshesWithTheStoredRefreshTokenOnly) {
  auto creds = credentials_for(google, root);
  // The refresh token is copied out first because creds is moved into the adaptor below, and the
  // form and log checks need it afterwards.
  std::string refresh(creds.refresh_token.view());
  log::ScopedCapture capture;
  auto adaptor = GoogleDriveStorageAdaptor::create(std::move(creds), kStorage, endpoints_of(google));
  ASSERT_TRUE(adaptor.has_value()) << adaptor.error().to_string();
  auto requests = google.server().requests();
  // One request in all means that construction gets a token and does not look at the root folder
  // or any other part of Drive.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/token");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The pairs are compared as a sequence, so the order of the form fields is checked as well as
  // their values.
  EXPECT_EQ(test::parse_form(requests[0].body), (test::FormPairs{{"client_id", google.client_id()},
                                                                 {"client_secret", google.client_secret()},
                                                                 {"refresh_token", refresh},
                                                                 {"grant_type", "refresh_token"}}));
  std::string token((*adaptor)->access_token().view());
  EXPECT_TRUE(google.access_token_valid(token));
  EXPECT_FALSE((*adaptor)->restored_mode());
  EXPECT_TRUE(capture.contains("Refreshing Google Drive OAuth access token"));
  EXPECT_TRUE(capture.contains("Google Drive OAuth access token refreshed successfully"));
  // Neither the refresh token, the client secret nor the access token reach the log.
  for (const std::string& secret : {refresh, google.client_secret(), token}) EXPECT_FALSE(capture.contains(secret));
}

TEST_F(GoogleDriveAdaptor, RefusedRefreshTokenIsAuthTokenExpiredInBothModes) {
  struct Case {
    std::string name;
    std::function<GoogleDriveCredentials()> credentials;
    std::string status;
  };
  // Each row holds a function and not a value, because every construction consumes its
  // credentials. Both modes thus get a fresh set, spoiled in the same way.
  std::vector<Case> cases = {
      {"revoked",
       [&] {
         auto c = credentials_for(google, root);
         google.revoke_refresh_token(c.refresh_token.view());
         return c;
       },
       "400 Bad Request"},
      {"wrong secret",
       [&] {
         auto c = credentials_for(google, root);
         c.client_secret = SecretString("not-the-secret");
         return c;
       },
       "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    for (bool restored : {false, true}) {
      log::ScopedCapture capture;
      auto r = restored
                   ? GoogleDriveStorageAdaptor::new_for_restored_files(c.credentials(), kStorage, endpoints_of(google))
                   : GoogleDriveStorageAdaptor::create(c.credentials(), kStorage, endpoints_of(google));
      ASSERT_FALSE(r.has_value()) << c.name;
      // The expected error carries the storage id, so an expiry reported for another storage would
      // not pass.
      EXPECT_EQ(r.error(), StorageError::auth_token_expired(kStorage)) << c.name;
      auto records = capture.sink().records();
      std::vector<std::string> messages;
      for (const auto& rec : records) messages.push_back(rec.message);
      // The exact list shows the order: the attempt, the refusal, then the decision to treat the
      // sign-in as lapsed.
      EXPECT_EQ(messages, (std::vector<std::string>{
                              "Refreshing Google Drive OAuth access token", "Google Drive OAuth token refresh failed",
                              "Google Drive refresh token expired or revoked — marking as AuthTokenExpired"}))
          << c.name;
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[1].level, log::Level::Error);
      ASSERT_EQ(records[1].fields.size(), 2u);
      EXPECT_EQ(records[1].fields[0].value, c.status);
      // The text sought is the common start of OAuth's invalid_grant and invalid_client codes, so
      // one check serves both rows.
      EXPECT_NE(records[1].fields[1].value.find("invalid_"), std::string::npos) << records[1].fields[1].value;
      EXPECT_EQ(records[2].level, log::Level::Warn);
      ASSERT_EQ(records[2].fields.size(), 1u);
      EXPECT_EQ(records[2].fields[0].key, "storage_id");
      EXPECT_EQ(records[2].fields[0].value, kStorage.to_string());
    }
  }
}

TEST_F(GoogleDriveAdaptor, OtherRefreshFailuresAreMappedNotExpired) {
  const std::string json403 = R"({"error":"access_denied"})";
  struct Case {
    Fault fault;
    StorageError::Kind kind;
    std::string message;  // a prefix for Internal decoding failures
  };
  // A 403 is not read as a lapsed sign-in, unlike the 400 and 401 of the test before. A reply with
  // status 200 can fail too, when the token is missing or has the wrong type, and that is an
  // Internal error.
  std::vector<Case> cases = {
      {{.status = 403, .body = json403},
       StorageError::Kind::Internal,
       "Google Drive error: Google Drive token refresh failed (403 Forbidden): " + json403},
      {{.status = 503, .body = "{}"},
       StorageError::Kind::Network,
       "Google Drive is temporarily unavailable. Try again in a few minutes."},
      {{.status = 429, .body = "{}"},
       StorageError::Kind::Network,
       "Google Drive is rate limiting requests. Try again in a few minutes."},
      {{.status = 200, .body = R"({"token_type":"Bearer"})"},
       StorageError::Kind::Internal,
       "Google Drive error: error decoding response body: missing field `access_token`"},
      {{.status = 200, .body = R"({"access_token":5})"},
       StorageError::Kind::Internal,
       "Google Drive error: error decoding response body: invalid type"},
      {{.kind = Fault::Kind::Silence, .delay = std::chrono::milliseconds(2500)},
       StorageError::Kind::Network,
       "temporary Google Drive network failure"},
  };
  for (const auto& c : cases) {
    // The fault has to be in place before create is called, since create makes the token request
    // itself.
    google.server().add_fault("POST", "/token", c.fault);
    log::ScopedCapture capture;
    auto r = GoogleDriveStorageAdaptor::create(credentials_for(google, root), kStorage, endpoints_of(google));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    // Decoding errors may go on with details from the parser, so only the start of the message is
    // fixed.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    EXPECT_FALSE(capture.contains("refreshed successfully"));
    EXPECT_FALSE(capture.contains("marking as AuthTokenExpired"));
    // No reply, no record of a refused refresh.
    bool no_reply = c.fault.kind == Fault::Kind::Silence;
    // The record is expected for 403, 503 and 429. It is absent for the two replies with status
    // 200, which fail only in decoding, and for the silent server.
    EXPECT_EQ(capture.contains("Google Drive OAuth token refresh failed"), !no_reply && c.fault.status != 200);
  }
}

TEST_F(GoogleDriveAdaptor, AdaptorsOfOneStorageShareAFreshTokenAndWithdrawARefusedOne) {
  // The plain credentials are kept so that build can make several configurations from the same
  // refresh token. Sharing depends on that token as well as on the storage id.
  auto creds = google_drive_credentials(google, root);
  auto build = [&](const Uuid& storage) {
    auto made = GoogleDriveStorageAdaptor::create(google_drive_config_from(creds), storage, endpoints_of(google));
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    return made ? std::move(*made) : nullptr;
  };
  const std::string key = kUser + "/" + kHash;
  auto first = build(kStorage);
  auto second = build(kStorage);
  EXPECT_EQ(token_requests(), 1u) << "the second adaptor takes the first one's token";
  EXPECT_EQ(second->access_token().view(), first->access_token().view());
  ASSERT_TRUE(second->put(key, bytes("x")).has_value());

  // Drive refuses the token: the operation refreshes once, and the next adaptor gets the new
  // token, not the refused one.
  google.revoke_all_access_tokens();
  // The second adaptor still holds the revoked token, so this get meets a 401, refreshes and
  // repeats. That is the one extra token request counted below.
  EXPECT_EQ(second->get(key).value(), bytes("x"));
  EXPECT_EQ(token_requests(), 2u);
  auto third = build(kStorage);
  EXPECT_EQ(token_requests(), 2u);
  // The third adaptor was built without a token request, so it must have taken the token that the
  // second one stored after its refresh.
  EXPECT_EQ(third->access_token().view(), second->access_token().view());
  EXPECT_EQ(third->get(key).value(), bytes("x"));

  // Another storage of the same sign-in, and the same storage signed in anew, get tokens of
  // their own.
  const Uuid other = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6c").value();
  // The adaptor itself is not needed; what counts is that another storage id raises the number of
  // token requests from 2 to 3.
  build(other);
  EXPECT_EQ(token_requests(), 3u);
  // With a new refresh token the storage id alone no longer matches the shared token, so the count
  // goes from 3 to 4.
  creds.refresh_token = SecretText(google.issue_refresh_token());
  auto renewed = build(kStorage);
  EXPECT_EQ(token_requests(), 4u);

  // A refused token whose refresh is refused too is withdrawn: the next adaptor asks for
  // itself and learns that the sign-in has lapsed.
  google.revoke_refresh_token(creds.refresh_token.view());
  google.revoke_all_access_tokens();
  // This get is refused with a 401 and its refresh is refused as well, which is the step that has
  // to withdraw the shared token.
  EXPECT_FALSE(renewed->get(key).has_value());
  // Were the dead token still shared, this construction would succeed without a request and hide
  // the lapsed sign-in until the first operation.
  auto lapsed = GoogleDriveStorageAdaptor::create(google_drive_config_from(creds), kStorage, endpoints_of(google));
  ASSERT_FALSE(lapsed.has_value());
  EXPECT_EQ(lapsed.error(), StorageError::auth_token_expired(kStorage));
  google.server().clear_log();

  // A token whose lifetime the reply does not give is not handed on.
  creds.refresh_token = SecretText(google.issue_refresh_token());
  // The faulted reply holds a token that the double accepts but no expires_in, so the missing
  // lifetime is the only reason not to share it.
  google.server().add_fault("POST", "/token",
                            {.status = 200, .body = R"({"access_token":")" + google.issue_access_token() + R"("})"});
  const Uuid third_storage = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6d").value();
  build(third_storage);
  build(third_storage);
  // The log was cleared above, so the two requests are the faulted one of the first build and an
  // ordinary one of the second.
  EXPECT_EQ(token_requests(), 2u) << "the second one asks again";
}

TEST_F(GoogleDriveAdaptor, AcceptsExtraMembersAndKeepsTheOldTokenWhenARefreshFails) {
  // Besides the token the reply has members the adaptor does not need to act on, among them a new
  // refresh token. None of them may make the decoding fail.
  google.server().add_fault("POST", "/token",
                            {.status = 200,
                             .body = R"({"access_token":"","expires_in":3599,"scope":"x","token_type":"Bearer",)"
                                     R"("refresh_token":"rt.new"})"});
  auto adaptor = make();
  ASSERT_TRUE(adaptor);
  EXPECT_EQ(adaptor->access_token().view(), "");
  ASSERT_TRUE(adaptor->refresh_access_token().has_value());
  std::string token(adaptor->access_token().view());
  // The later refresh still sent the refresh token it was built with.
  auto refreshes = google.server().requests_to("POST", "/token");
  ASSERT_EQ(refreshes.size(), 2u);
  // Equal form bodies mean equal refresh tokens, so the "rt.new" of the first reply was not taken
  // up.
  EXPECT_EQ(refreshes[0].body, refreshes[1].body);

  google.server().add_fault("POST", "/token", {.status = 500});
  auto failed = adaptor->refresh_access_token();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), GoogleDriveError::Kind::Transient);
  // The stored token is replaced only after a refresh succeeds, so a passing server error leaves
  // the adaptor with the token it had.
  EXPECT_EQ(adaptor->access_token().view(), token);
}

// --- object operations ---

TEST_F(GoogleDriveAdaptor, PutCreatesWithAMultipartUploadThenUpdatesTheContentOnly) {
  auto adaptor = make();
  // Nothing is stored yet, so the search finds no file and put takes the creating path.
  ASSERT_TRUE(adaptor->put(kUser + "/" + kHash, bytes("first")).has_value());
  auto file = chunk_file(kUser, kHash);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, "first");

  auto creates = google.server().requests_to("POST", kUpload);
  // The folders are created at the plain files path, so this upload path sees the file's own
  // creation and nothing else.
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(test::form_value(query_of(creates[0]), "uploadType"), "multipart");
  std::string type = creates[0].header("Content-Type").value_or("");
  EXPECT_EQ(test::media_type(type), "multipart/form-data");
  auto parts = test::parse_multipart(type, creates[0].body);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].header("Content-Disposition"), "form-data; name=\"metadata\"");
  EXPECT_EQ((*parts)[0].header("Content-Type"), "application/json");
  // The metadata is compared as text, which fixes the order of its members and the absence of
  // blanks. The parent is the id of the user's folder, taken here from the stored file.
  EXPECT_EQ((*parts)[0].body, R"({"name":")" + kHash + R"(","parents":[")" + file->parents.at(0) + R"("]})");
  EXPECT_EQ((*parts)[1].header("Content-Disposition"), "form-data; name=\"file\"");
  EXPECT_EQ((*parts)[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ((*parts)[1].body, "first");

  google.server().clear_log();
  ASSERT_TRUE(adaptor->put(kUser + "/" + kHash, bytes("second")).has_value());
  // The folder ids are cached from the first put, so only the file search comes before the update.
  // The id it finds is what turns the second put into a PATCH and avoids a second file of the same
  // name.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v3/files", "PATCH /upload/drive/v3/files/" + file->id}));
  auto patch = google.server().requests_to("PATCH", "/upload/drive/v3/files/" + file->id).at(0);
  // A media upload sends content alone. With no metadata in the request, the name and the parents
  // cannot change, as the last checks confirm.
  EXPECT_EQ(query_of(patch), (test::FormPairs{{"uploadType", "media"}}));
  EXPECT_EQ(patch.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(patch.body, "second");
  // The variable file is a snapshot from before the update, so the item is read again and compared
  // with it.
  auto updated = google.item(file->id);
  EXPECT_EQ(updated->content, "second");
  EXPECT_EQ(updated->name, kHash);
  EXPECT_EQ(updated->parents, file->parents);
}

TEST_F(GoogleDriveAdaptor, SearchesAreEscapedAndLeaveFoldersOut) {
  auto adaptor = make();
  ASSERT_TRUE(adaptor->put(kUser + "/" + kHash, bytes("x")).has_value());
  // The folder's id is needed for the expected query, and the stored file's parent is the simplest
  // place to get it.
  std::string folder = chunk_file(kUser, kHash)->parents.at(0);
  // Clearing the log here makes the first GET below the search of exists and not one left over
  // from put.
  google.server().clear_log();
  ASSERT_TRUE(adaptor->exists(kUser + "/" + kHash).value());
  auto search = google.server().requests_to("GET", kFiles).at(0);
  // The search asks for the id alone and leaves out folders and trashed items, so neither can be
  // taken for the object.
  EXPECT_EQ(query_of(search),
            (test::FormPairs{{"q", "'" + folder + "' in parents and name = '" + kHash +
                                       "' and mimeType != 'application/vnd.google-apps.folder' and trashed = false"},
                             {"fields", "files(id)"}}));
  EXPECT_EQ(search.header("Authorization"), "Bearer " + std::string(adaptor->access_token().view()));

  // A folder named like an object is not the object.
  google.add_folder("d" + kHash.substr(1), folder);
  // The key is one "d" and 63 times "c", so it matches the folder just added and not the object
  // stored before. Without the mimeType condition exists would answer true here.
  std::string key = kUser + "/d" + kHash.substr(1);
  EXPECT_FALSE(adaptor->exists(key).value());
  EXPECT_EQ(adaptor->get(key).error().kind(), StorageError::Kind::NotFound);
}

TEST_F(GoogleDriveAdaptor, MissingObjectsAndVanishingFiles) {
  auto adaptor = make();
  std::string key = kUser + "/" + kHash;
  auto got = adaptor->get(key);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageError::Kind::NotFound);
  EXPECT_EQ(got.error().message(), "Google Drive object not found");
  EXPECT_FALSE(adaptor->exists(key).value());
  google.server().clear_log();
  // Removing a missing object counts as success. The search settles it, so no DELETE is sent.
  ASSERT_TRUE(adaptor->remove(key).has_value());
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /drive/v3/files"});

  // Deleted between the search and the request: delete succeeds, get is NotFound.
  ASSERT_TRUE(adaptor->put(key, bytes("x")).has_value());
  std::string id = chunk_file(kUser, kHash)->id;
  // The fault answers in place of the double's own deletion, so the file stays in the tree. The
  // get below can then still find it by search and meet its own 404.
  google.server().add_fault("DELETE", "/drive/v3/files/" + id, {.status = 404, .body = "{}"});
  ASSERT_TRUE(adaptor->remove(key).has_value());
  google.server().add_fault("GET", "/drive/v3/files/" + id, {.status = 404, .body = "{}"});
  EXPECT_EQ(adaptor->get(key).error().kind(), StorageError::Kind::NotFound);
  // Both faults are used up by now, so this removal really deletes the file, as the next line
  // checks.
  ASSERT_TRUE(adaptor->remove(key).has_value());
  EXPECT_FALSE(google.item(id));
}

// A get holds at most 16 MiB: a larger download is refused, declared or not, and the adaptor
// stops reading soon after the limit (the double's count of bytes taken shows it).
TEST_F(GoogleDriveAdaptor, AFileAboveTheGetLimitIsRefusedWithoutReadingItWhole) {
  auto adaptor = make();
  std::string key = kUser + "/" + kHash;
  ASSERT_TRUE(adaptor->put(key, bytes("x")).has_value());
  // The fault below has to match the file's own path, so its id is looked up first. The search
  // before the download is then answered normally.
  std::string id = chunk_file(kUser, kHash)->id;
  std::size_t refreshes = token_requests();
  // The first function sets up the oversized reply and the second runs the get that must refuse
  // it, so the helper can repeat the pair for different floods.
  test::expect_get_limit(
      [&](const test::Flood& flood) {
        google.server().add_fault(
            "GET", "/drive/v3/files/" + id,
            {.kind = Fault::Kind::Flood, .content_type = "application/octet-stream", .flood = flood});
      },
      [&] { return adaptor->get(key); }, "Google Drive");
  EXPECT_EQ(token_requests(), refreshes) << "a refused download is no reason to refresh the token";
}

TEST_F(GoogleDriveAdaptor, FailedSearchesAreErrorsNotAbsence) {
  auto adaptor = make();
  std::string key = kUser + "/" + kHash;
  // Storing the object first has two uses. A false answer would be plainly wrong, and the folder
  // ids are cached, so each fault below hits the file search and not a folder search.
  ASSERT_TRUE(adaptor->put(key, bytes("x")).has_value());
  struct Case {
    Fault fault;
    StorageError::Kind kind;
    std::string message;
  };
  // A 404 to a search is an Internal error, whereas a 404 to a request for the file itself means
  // NotFound. A body cut short is a network failure even though its status was 200.
  std::vector<Case> cases = {
      {{.status = 503},
       StorageError::Kind::Network,
       "Google Drive is temporarily unavailable. Try again in a few minutes."},
      {{.status = 404, .body = "<html>nope</html>"},
       StorageError::Kind::Internal,
       "Google Drive error: Google Drive file search failed (404 Not Found)."},
      {{.status = 200, .body = R"({"files":[{"name":"x"}]})"},
       StorageError::Kind::Internal,
       "Google Drive error: error decoding response body: missing field `id`"},
      {{.kind = Fault::Kind::CutBody, .status = 200, .body = std::string(4000, ' ')},
       StorageError::Kind::Network,
       "temporary Google Drive network failure"},
  };
  for (const auto& c : cases) {
    google.server().add_fault("GET", std::string(kFiles), c.fault);
    auto r = adaptor->exists(key);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  // A reply element without a name is still used.
  google.server().add_fault("GET", std::string(kFiles), {.status = 200, .body = R"({"files":[{"id":"nope"}]})"});
  // Only the id is asked for in the search, so a reply holding just that is enough for exists, and
  // the id is not looked up any further.
  EXPECT_TRUE(adaptor->exists(key).value());
}

TEST_F(GoogleDriveAdaptor, OneRefreshAndOneRepetitionAfterA401) {
  auto adaptor = make();
  std::string key = kUser + "/" + kHash;
  // This put also fills the folder cache, so the refused request in the first two parts is the
  // file search and not the resolution of a folder, which logs a different warning.
  ASSERT_TRUE(adaptor->put(key, bytes("payload")).has_value());
  ASSERT_EQ(token_requests(), 1u);

  // The token is refused: one refresh, the whole sequence once more.
  google.revoke_all_access_tokens();
  google.server().clear_log();
  {
    log::ScopedCapture capture;
    auto got = adaptor->get(key);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, bytes("payload"));
    // The warnings are counted, not just looked for, because a second one would mean a second
    // refresh.
    std::size_t warnings = 0;
    for (const auto& r : capture.sink().records())
      if (r.message == "Google Drive 401 — refreshing access token") ++warnings;
    EXPECT_EQ(warnings, 1u);
  }
  std::string id = chunk_file(kUser, kHash)->id;
  // The search is refused, the token refreshed, the search sent again, and only then does the
  // download start. The repetition begins with the first request of the sequence, not with the
  // download.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v3/files", "POST /token", "GET /drive/v3/files",
                                               "GET /drive/v3/files/" + id}));

  // Refused again after the refresh: PermissionDenied, no second refresh.
  google.server().clear_log();
  // Two refusals cover the first attempt and its repetition. A third search would succeed, so a
  // loop that kept trying would show up as a success and a longer call list.
  google.server().add_fault("GET", std::string(kFiles), {.status = 401, .body = "{}", .times = 2});
  auto twice = adaptor->exists(key);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), StorageError::Kind::PermissionDenied);
  EXPECT_EQ(twice.error().message(), "Google Drive authentication failed (token expired or revoked)");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v3/files", "POST /token", "GET /drive/v3/files"}));

  // The refresh itself refused: PermissionDenied (not AuthTokenExpired), nothing repeated.
  google.server().clear_log();
  google.revoke_all_access_tokens();
  // The revoked token makes the search fail with 401, and this fault then refuses the refresh that
  // follows.
  google.server().add_fault("POST", "/token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
  auto refused = adaptor->put(key, bytes("other"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::PermissionDenied);
  // The same refusal during construction is reported as AuthTokenExpired. In an operation it
  // becomes PermissionDenied, and no upload is sent since the search comes first.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v3/files", "POST /token"}));
}

TEST_F(GoogleDriveAdaptor, FolderCacheRequestCountsColdAndWarm) {
  auto adaptor = make();
  google.server().clear_log();
  // Only success is checked, as the object does not exist. Even a pure question such as exists
  // creates the folders that are missing on the way.
  ASSERT_TRUE(adaptor->exists(kUser + "/" + kHash).has_value());
  // Cold: search and create "vaultmere", then the user's folder, then the file search.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v3/files", "POST /drive/v3/files", "GET /drive/v3/files",
                                               "POST /drive/v3/files", "GET /drive/v3/files"}));
  auto requests = google.server().requests();
  EXPECT_EQ(q_of(requests[0]), "'" + root +
                                   "' in parents and name = 'vaultmere' and mimeType = "
                                   "'application/vnd.google-apps.folder' and trashed = false");
  EXPECT_EQ(test::form_value(query_of(requests[0]), "fields"), "files(id)");
  // The body is compared as text, so the members have to come in this order. The parent is the
  // configured root, which keeps the adaptor's tree beneath it.
  EXPECT_EQ(requests[1].body,
            R"({"mimeType":"application/vnd.google-apps.folder","name":"vaultmere","parents":[")" + root + R"("]})");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");

  // Warm: the file search alone.
  google.server().clear_log();
  // The hash is new but the user is the same, so both folder ids come from the cache.
  ASSERT_TRUE(adaptor->exists(kUser + "/" + std::string(64, 'd')).has_value());
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /drive/v3/files"});

  // Another user: only that user's folder is looked up.
  google.server().clear_log();
  ASSERT_TRUE(adaptor->exists("other-user/" + kHash).has_value());
  // The id of "vaultmere" is still cached. That leaves the search and creation of the user's
  // folder and the file search, three requests where the cold start took five.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v3/files", "POST /drive/v3/files", "GET /drive/v3/files"}));

  // A new adaptor finds the folders instead of making them again.
  auto fresh = make();
  google.server().clear_log();
  ASSERT_TRUE(fresh->exists(kUser + "/" + kHash).has_value());
  // The new adaptor starts with an empty cache, so it searches for both folders and the file. With
  // the folders already there, no POST follows.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v3/files", "GET /drive/v3/files", "GET /drive/v3/files"}));
  EXPECT_EQ(google.find(root, "vaultmere").size(), 1u);
}

TEST_F(GoogleDriveAdaptor, ResolutionTakesTheFirstOfDuplicateFoldersAndRetriesOnce) {
  // The folders are made directly in the double, because Drive lets siblings share a name and the
  // adaptor itself tries not to create such a pair.
  std::string app = google.add_folder("vaultmere", root);
  std::string first = google.add_folder(kUser, app);
  google.add_folder(kUser, app);
  auto adaptor = make();
  ASSERT_TRUE(adaptor->put(kUser + "/" + kHash, bytes("x")).has_value());
  // Taking the first match gives every adaptor the same folder as long as the reply order holds,
  // so objects do not spread over both duplicates.
  EXPECT_EQ(chunk_file(kUser, kHash)->parents.at(0), first);

  // A 401 during a cold resolution: one refresh, the resolution once more.
  auto cold = make();
  // The adaptor is built before the tokens are revoked, so it holds a refused token and its first
  // folder search meets the 401.
  google.revoke_all_access_tokens();
  google.server().clear_log();
  log::ScopedCapture capture;
  ASSERT_TRUE(cold->exists(kUser + "/" + kHash).value());
  EXPECT_TRUE(capture.contains("Google Drive 401 resolving user folder — refreshing token"));
  // Resolution and object operation have a refresh step each, with its own warning. The missing
  // second warning shows that the operation ran with the token the resolution had already renewed.
  EXPECT_FALSE(capture.contains("Google Drive 401 — refreshing access token"));
  EXPECT_EQ(token_requests(), 1u);

  // A refused folder search ends the resolution with its failure text.
  auto other = make();
  // On a cold adaptor the first GET is the search for "vaultmere", so the failure text speaks of a
  // folder search and not of a file search.
  google.server().add_fault("GET", std::string(kFiles), {.status = 404, .body = ""});
  auto r = other->exists(kUser + "/" + kHash);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Google Drive error: Google Drive folder search failed (404 Not Found).");
}

TEST_F(GoogleDriveAdaptor, NamesWithQuotesAndBackslashesAreFoundLiterally) {
  // Neither name holds a slash, so the key still splits cleanly at the one between them.
  const std::string user = R"(o'brien\x)";
  const std::string name = R"(it's a \back\slash)";
  {
    auto adaptor = make();
    ASSERT_TRUE(adaptor->put(user + "/" + name, bytes("quoted")).has_value());
  }
  auto file = chunk_file(user, name);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, name);
  // A cold adaptor finds both the folder and the file by search, creating nothing.
  auto adaptor = make();
  // The second adaptor has no folder ids cached, so both names have to survive the trip through a
  // search query.
  google.server().clear_log();
  EXPECT_EQ(adaptor->get(user + "/" + name).value(), bytes("quoted"));
  EXPECT_EQ(google.server().count("POST", std::string(kFiles)), 0u);
  auto searches = google.server().requests_to("GET", kFiles);
  // The three searches are for "vaultmere", the user's folder and the file, in that order. The
  // checks below index the last two.
  ASSERT_EQ(searches.size(), 3u);
  // In a Drive query a quote ends the text and a backslash escapes, so both need a backslash in
  // front: o'brien\x is sent as o\'brien\\x.
  EXPECT_NE(q_of(searches[1]).find(R"(name = 'o\'brien\\x')"), std::string::npos) << q_of(searches[1]);
  EXPECT_NE(q_of(searches[2]).find(R"(name = 'it\'s a \\back\\slash')"), std::string::npos) << q_of(searches[2]);
}

TEST_F(GoogleDriveAdaptor, ListPagesThroughTheUserFolderAndRestartsAfterA401) {
  auto adaptor = make();
  std::vector<std::string> expected;
  // Five objects are stored in alphabetical order, and expected keeps the same order for the
  // comparison with the listing.
  for (char c : std::string("abcde")) {
    std::string key = kUser + "/" + std::string(64, c);
    ASSERT_TRUE(adaptor->put(key, bytes("x")).has_value());
    expected.push_back(key);
  }
  std::string folder = chunk_file(kUser, std::string(64, 'a'))->parents.at(0);
  google.add_folder("a-folder", folder);
  std::string trashed = google.add_file("trashed", folder, "t");
  google.set_trashed(trashed, true);
  // The adaptor asks for 1000 items a page, but the double now gives at most two. Five files
  // therefore take three pages of 2, 2 and 1.
  google.set_page_size_cap(2);

  google.server().clear_log();
  auto keys = adaptor->list(kUser + "/");
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  // The folder and the trashed file lie in the same user folder, so their absence here comes from
  // the search conditions.
  EXPECT_EQ(*keys, expected);
  auto pages = google.server().requests_to("GET", kFiles);
  ASSERT_EQ(pages.size(), 3u);
  auto first = query_of(pages[0]);
  EXPECT_EQ(first, (test::FormPairs{{"q", "'" + folder +
                                              "' in parents and mimeType != "
                                              "'application/vnd.google-apps.folder' and trashed = false"},
                                    {"fields", "nextPageToken,files(id,name)"},
                                    {"pageSize", "1000"}}));
  auto second = query_of(pages[1]);
  // A later page repeats the three parameters of the first and adds the page token as the fourth.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[3].first, "pageToken");

  // A prefix narrows the keys; a prefix without "/" is refused before any request.
  EXPECT_EQ(adaptor->list(kUser + "/c").value(), std::vector<std::string>{expected[2]});
  // The log is cleared so that the empty call list below proves the refusal came before any
  // request.
  google.server().clear_log();
  auto refused = adaptor->list(kUser);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Google Drive error: invalid chunk key (expected {user_id}/{hash}): " + kUser);
  EXPECT_TRUE(calls().empty());

  // A 401 on the third page starts the listing again from the first.
  google.server().add_fault("GET", std::string(kFiles), {.status = 401, .body = "{}", .after = 2});
  google.server().clear_log();
  auto again = adaptor->list(kUser + "/");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // Keys from the two pages read before the refusal must be thrown away. If they were kept, a to d
  // would appear twice.
  EXPECT_EQ(*again, expected);
  // Three pages up to the refusal, one refresh and three pages again make seven requests.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v3/files", "GET /drive/v3/files", "GET /drive/v3/files",
                                               "POST /token", "GET /drive/v3/files", "GET /drive/v3/files",
                                               "GET /drive/v3/files"}));
}

TEST_F(GoogleDriveAdaptor, ListingEndsOnAnEmptyPageTokenAndFollowsPagesWithoutFiles) {
  auto adaptor = make();
  ASSERT_TRUE(adaptor->put(kUser + "/" + kHash, bytes("x")).has_value());
  // The first reply has a page token but no files member, which must count as an empty page and
  // not as the end or a decoding error.
  google.server().add_fault("GET", std::string(kFiles), {.status = 200, .body = R"({"nextPageToken":"pt.more"})"});
  google.server().add_fault("GET", std::string(kFiles),
                            {.status = 200, .body = R"({"files":[{"id":"1","name":"n1"}],"nextPageToken":""})"});
  auto keys = adaptor->list(kUser + "/");
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  // Both pages came from the faults, so the stored object is missing from the result. A third
  // request would have reached the double's real listing and brought it in.
  EXPECT_EQ(*keys, std::vector<std::string>{kUser + "/n1"});
}

TEST_F(GoogleDriveAdaptor, ConcurrentFirstUsesCreateEachFolderOnce) {
  constexpr int kThreads = 6;
  std::vector<std::unique_ptr<GoogleDriveStorageAdaptor>> adaptors;
  // The adaptors are built before the threads start, so the token requests are done and the
  // threads contend for the folders alone.
  for (int i = 0; i < kThreads; ++i) adaptors.push_back(make());
  // The barrier holds the threads until all six have arrived, which makes it likely that several
  // search for the missing folders at the same moment.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  // The element type is int and not bool because std::vector<bool> packs its elements into shared
  // words, and writes from different threads would then be a data race.
  std::vector<int> ok(kThreads, 0);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Half share one adaptor, half have their own: the rule holds across adaptors too.
      const auto& a = *adaptors[i % 2 == 0 ? 0 : i];
      // Threads 0, 2 and 4 use the first adaptor, and 1, 3 and 5 use their own. The letters a to f
      // give each thread its own object, while the user, and so the folder path, is common to all.
      ok[i] = a.put(kUser + "/" + std::string(64, static_cast<char>('a' + i)), bytes("x")).has_value();
    });
  // The results may be read only after the joins, which also keep the adaptors alive until the
  // last thread is done with them.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << i;
  auto app = google.find(root, "vaultmere");
  // If two threads both searched before either created, Drive would accept two folders of the same
  // name. A single match shows that search and creation ran as one step across adaptors.
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(google.find(app[0].id, kUser).size(), 1u);
  // Six files in the one user folder show that no write was lost or sent elsewhere.
  EXPECT_EQ(google.children(google.find(app[0].id, kUser)[0].id).size(), static_cast<std::size_t>(kThreads));
}

TEST_F(GoogleDriveAdaptor, RestoredModeWritesUnderTheRestoredFolders) {
  auto adaptor = make(/*restored=*/true);
  ASSERT_TRUE(adaptor->restored_mode());
  // In this mode each part of the key before the last slash names a folder, so this one needs four
  // levels beneath the root.
  const std::string key = "vaultmere-restored/u1/a/b/report.pdf";
  ASSERT_TRUE(adaptor->put(key, bytes("report")).has_value());
  auto file = google.at_path(root, {"vaultmere-restored", "u1", "a", "b", "report.pdf"});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, "report");
  EXPECT_EQ(adaptor->get(key).value(), bytes("report"));
  EXPECT_TRUE(adaptor->exists(key).value());

  // Restored folders are searched again every time; nothing is created twice.
  google.server().clear_log();
  ASSERT_TRUE(adaptor->exists("vaultmere-restored/u1/report.pdf").has_value());
  // Two folder searches and the file search are sent although the earlier calls resolved the same
  // folders. In chunk mode a warm adaptor would send one.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v3/files", "GET /drive/v3/files", "GET /drive/v3/files"}));

  // The web link of a restored file, as the command that opens it asks for it.
  auto token = adaptor->access_token();
  // The direct calls take the token and the folder id from the caller and return a
  // GoogleDriveError, which is why the tests below map it before reading a message.
  auto folder = adaptor->find_or_create_folder(token, {"vaultmere-restored", "u1", "a", "b"});
  ASSERT_TRUE(folder.has_value());
  auto link = adaptor->find_file_web_link(token, *folder, "report.pdf");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*link, google.drive_api_base_url() + "/file/d/" + file->id + "/view?usp=drivesdk");
  // The folder searches use the same path, so the link's own request is the last one in the log.
  auto last = google.server().requests_to("GET", kFiles).back();
  EXPECT_EQ(test::form_value(query_of(last), "fields"), "files(id, webViewLink)");
  EXPECT_EQ(adaptor->find_file_web_link(token, *folder, "missing.pdf").error().kind(),
            GoogleDriveError::Kind::NotFound);
  google.server().add_fault("GET", std::string(kFiles), {.status = 200, .body = R"({"files":[{"id":"x"}]})"});
  // The file is found but the reply has no link. That is an error of its own and must not be
  // reported as a missing file.
  auto no_link = adaptor->find_file_web_link(token, *folder, "report.pdf");
  ASSERT_FALSE(no_link.has_value());
  EXPECT_EQ(map_google_drive_error(no_link.error()).message(),
            "Google Drive error: Google Drive did not return a webViewLink");

  // A chunk key is not a restored-file key here; list still takes a chunk prefix.
  auto refused = adaptor->get(kUser + "/" + kHash);
  // The key rules depend on the mode, so a key that is valid for chunks is refused here before it
  // can create folders in the wrong tree.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Google Drive error: invalid restored file key (expected "
            "vaultmere-restored/{user_id}/...): " +
                kUser + "/" + kHash);
  EXPECT_TRUE(adaptor->list(kUser + "/").value().empty());
}

// What the command that opens a restored file asks: the link of a restored file by its key,
// each of its two steps refreshing the token once.
TEST_F(GoogleDriveAdaptor, WebLinkOfARestoredFileByItsKey) {
  auto adaptor = make(/*restored=*/true);
  const std::string key = "vaultmere-restored/u1/a/report.pdf";
  ASSERT_TRUE(adaptor->put(key, bytes("report")).has_value());
  auto file = google.at_path(root, {"vaultmere-restored", "u1", "a", "report.pdf"});
  ASSERT_TRUE(file);
  const std::string link = google.drive_api_base_url() + "/file/d/" + file->id + "/view?usp=drivesdk";
  // The first call without faults fixes the expected link, which the rounds below must still
  // return after a refresh.
  EXPECT_EQ(adaptor->file_web_link(key).value(), link);

  struct Case {
    const char* name;
    int after;  // the folder searches before the refused request
    const char* warning;
  };
  // The key has the three folders "vaultmere-restored", "u1" and "a". Letting no search pass
  // refuses the first folder, and letting three pass refuses the fourth search, which is for the
  // file.
  for (const Case& c : {Case{"the folders", 0, "Google Drive 401 resolving restored folder — refreshing token"},
                        Case{"the file", 3, "Google Drive 401 — refreshing access token"}}) {
    SCOPED_TRACE(c.name);
    google.server().add_fault("GET", std::string(kFiles), {.status = 401, .body = "{}", .after = c.after});
    // The log is not cleared between rounds, so each round compares with the count taken here.
    auto tokens = token_requests();
    log::ScopedCapture capture;
    EXPECT_EQ(adaptor->file_web_link(key).value(), link);
    // Exactly one more token request shows that whichever step was refused did the refresh and the
    // other step used the new token.
    EXPECT_EQ(token_requests(), tokens + 1);
    EXPECT_TRUE(capture.contains(std::string("[WARN] ") + c.warning)) << capture.text();
  }

  // Missing folders are made on the way; then the file is not there.
  EXPECT_EQ(adaptor->file_web_link("vaultmere-restored/u1/new/folder/gone.txt").error(),
            StorageError::not_found("Google Drive object not found"));
  // The folders stay behind although the call ended in an error, because they are resolved before
  // the file is searched for.
  EXPECT_TRUE(google.at_path(root, {"vaultmere-restored", "u1", "new", "folder"}));

  google.server().clear_log();
  // The first key ends after the user and so names no file, and the second starts with the wrong
  // folder. Both are refused before a request is sent, so no folders are made for them.
  for (std::string bad : {"vaultmere-restored/u1", "restored/u1/a.txt"})
    EXPECT_EQ(adaptor->file_web_link(bad).error().message(),
              "Google Drive error: invalid restored file key (expected vaultmere-restored/{user_id}/...): " + bad);
  EXPECT_TRUE(google.server().requests().empty());
}

TEST_F(GoogleDriveAdaptor, StalledTransferFailsAsANetworkError) {
  auto adaptor = make();
  std::string key = kUser + "/" + kHash;
  ASSERT_TRUE(adaptor->put(key, bytes("x")).has_value());
  std::string id = chunk_file(kUser, kHash)->id;
  // The fault sits on the file's own path, so the search is answered and only the transfer of the
  // content stalls.
  google.server().add_fault("GET", "/drive/v3/files/" + id,
                            {.kind = Fault::Kind::Stall,
                             .status = 200,
                             .body = std::string(10000, 'x'),
                             .delay = std::chrono::milliseconds(3000)});
  auto got = adaptor->get(key);
  // The bytes that may have arrived before the stall must not be returned as if they were the
  // whole object.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageError::Kind::Network);
  EXPECT_EQ(got.error().message(), "temporary Google Drive network failure");
}

TEST(GoogleDriveKeys, ChunkAndRestoredKeysSplitAsTheTreeNeeds) {
  struct Chunk {
    std::string key;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  using Parts = std::pair<std::string, std::string>;
  // The key is split at the first slash, so "abc/def/ghi" gives the user "abc" and the hash
  // "def/ghi". Empty parts are accepted on either side, and only a key without a slash is refused.
  for (const auto& c : std::vector<Chunk>{{"abc/def", Parts{"abc", "def"}},
                                          {"abc/def/ghi", Parts{"abc", "def/ghi"}},
                                          {"/def", Parts{"", "def"}},
                                          {"abc/", Parts{"abc", ""}},
                                          {"abcdef", std::nullopt}}) {
    auto r = validate_drive_chunk_key(c.key);
    // Stopping here on a mismatch protects the accesses below, which read the expected parts
    // whenever the call succeeded.
    ASSERT_EQ(r.has_value(), c.parts.has_value()) << c.key;
    if (r) {
      EXPECT_EQ(r->user_id, c.parts->first);
      EXPECT_EQ(r->hash, c.parts->second);
    } else {
      EXPECT_EQ(map_google_drive_error(r.error()).message(),
                "Google Drive error: invalid chunk key (expected {user_id}/{hash}): abcdef");
    }
  }
  struct Restored {
    std::string key;
    std::optional<std::vector<std::string>> folders;
    std::string file;
  };
  using Names = std::vector<std::string>;
  // The last slash separates the file name, and the part before it is split at each slash. Empty
  // and "." parts are kept as folder names, so "vaultmere-restored/u1//./x" gives four folders and
  // the file "x". The first folder must be "vaultmere-restored", and at least a user and a file
  // must follow.
  for (const auto& c : std::vector<Restored>{
           {"vaultmere-restored/u1/a/b/report.pdf", Names{"vaultmere-restored", "u1", "a", "b"}, "report.pdf"},
           {"vaultmere-restored/u1/report.pdf", Names{"vaultmere-restored", "u1"}, "report.pdf"},
           {"vaultmere-restored/u1//./x", Names{"vaultmere-restored", "u1", "", "."}, "x"},
           {"vaultmere-restored/u1", std::nullopt, ""},
           {"restored/u1/report.pdf", std::nullopt, ""}}) {
    auto r = split_restored_file_key(c.key);
    ASSERT_EQ(r.has_value(), c.folders.has_value()) << c.key;
    if (r) {
      EXPECT_EQ(r->folder_names, *c.folders);
      EXPECT_EQ(r->file_name, c.file);
    } else {
      // The message ends with the refused key, so the expected text is built from each row and not
      // written out once.
      EXPECT_EQ(map_google_drive_error(r.error()).message(),
                "Google Drive error: invalid restored file key (expected vaultmere-restored/{user_id}/...): " + c.key);
    }
  }
}

}  // namespace
}  // namespace vm
