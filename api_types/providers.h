#pragma once
// Replies of the outside providers (Google OAuth, user info and Drive; Microsoft identity
// platform and Graph), read only, each declared once here for the module that reads it:
// the namespace names the module (desktop sign-ins google_auth and onedrive_auth, the storage
// adaptors google_drive_storage_adaptor and onedrive_storage_adaptor); records of one name in
// two modules are separate records. Keys keep the providers' names.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_types/json/json.h"
#include "api_types/secret_text.h"

namespace vm::api {

namespace oauth {
// The token reply of a sign-in or of a OneDrive refresh: members for the lifetime, type,
// scope and identity token are skipped.
struct TokenResponse {
  SecretText access_token;
  std::optional<SecretText> refresh_token;  // also none when the array form leaves it off
  bool operator==(const TokenResponse&) const = default;
};
VM_JSON_RECORD(TokenResponse, field("access_token", &Self::access_token),
               with_default("refresh_token", &Self::refresh_token))

// The lifetime of the access token in a token reply, in seconds, read beside the reply's own
// record by the storage adaptors, which share a token while it is fresh.
struct TokenLifetime {
  std::optional<std::int64_t> expires_in;
  bool operator==(const TokenLifetime&) const = default;
};
VM_JSON_RECORD(TokenLifetime, with_default("expires_in", &Self::expires_in))

// Compiled once, in providers.cpp.
#define VM_API_OAUTH_CODECS TokenResponse, TokenLifetime
VM_JSON_COMPILED(VM_API_OAUTH_CODECS)

}  // namespace oauth

namespace google_auth {
using oauth::TokenResponse;

struct GoogleUserInfo {
  std::string id;
  std::string email;
  bool operator==(const GoogleUserInfo&) const = default;
};
VM_JSON_RECORD(GoogleUserInfo, field("id", &Self::id), field("email", &Self::email))

struct FileResource {
  std::string id;
  bool operator==(const FileResource&) const = default;
};
VM_JSON_RECORD(FileResource, field("id", &Self::id))

// Absent, null and an empty list all mean nothing was found.
struct FileListResponse {
  std::optional<std::vector<FileResource>> files;
  bool operator==(const FileListResponse&) const = default;
};
VM_JSON_RECORD(FileListResponse, field("files", &Self::files))

struct CreateFileResponse {
  std::string id;
  bool operator==(const CreateFileResponse&) const = default;
};
VM_JSON_RECORD(CreateFileResponse, field("id", &Self::id))

// Compiled once, in providers.cpp.
#define VM_API_GOOGLE_AUTH_CODECS GoogleUserInfo, FileResource, FileListResponse, CreateFileResponse
VM_JSON_COMPILED(VM_API_GOOGLE_AUTH_CODECS)

}  // namespace google_auth

namespace onedrive_auth {
using oauth::TokenResponse;

struct MicrosoftUserInfo {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> preferred_username;
  bool operator==(const MicrosoftUserInfo&) const = default;
};
VM_JSON_RECORD(MicrosoftUserInfo, field("sub", &Self::sub), field("email", &Self::email),
               field("preferred_username", &Self::preferred_username))

// Compiled once, in providers.cpp.
#define VM_API_ONEDRIVE_AUTH_CODECS MicrosoftUserInfo
VM_JSON_COMPILED(VM_API_ONEDRIVE_AUTH_CODECS)

}  // namespace onedrive_auth

namespace google_drive_storage_adaptor {
// The reply to a refresh: a refresh token in it is skipped.
struct TokenResponse {
  SecretText access_token;
  bool operator==(const TokenResponse&) const = default;
};
VM_JSON_RECORD(TokenResponse, field("access_token", &Self::access_token))

// Partial replies leave "name" out (it reads as empty) and "webViewLink" too (none).
struct FileResource {
  std::string id;
  std::string name;
  std::optional<std::string> web_view_link;
  bool operator==(const FileResource&) const = default;
};
VM_JSON_RECORD(FileResource, field("id", &Self::id), with_default("name", &Self::name),
               field("webViewLink", &Self::web_view_link))

struct FileListResponse {
  std::optional<std::vector<FileResource>> files;
  bool operator==(const FileListResponse&) const = default;
};
VM_JSON_RECORD(FileListResponse, field("files", &Self::files))

struct PagedResponse {
  std::optional<std::vector<FileResource>> files;
  std::optional<std::string> next_page_token;  // absent or empty on the last page
  bool operator==(const PagedResponse&) const = default;
};
VM_JSON_RECORD(PagedResponse, field("files", &Self::files), field("nextPageToken", &Self::next_page_token))

struct CreateFileResponse {
  std::string id;
  bool operator==(const CreateFileResponse&) const = default;
};
VM_JSON_RECORD(CreateFileResponse, field("id", &Self::id))

// An item of a folder as a look at its entries reads it: what it is and when Drive last
// wrote it. "size" is the decimal text of a file's bytes; folders and Google documents have
// none.
struct ListedFile {
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<DateTime> modified_time;
  std::optional<std::string> size;
  bool operator==(const ListedFile&) const = default;
};
VM_JSON_RECORD(ListedFile, with_default("name", &Self::name), field("mimeType", &Self::mime_type),
               field("modifiedTime", &Self::modified_time), field("size", &Self::size))

struct ListedFilesPage {
  std::optional<std::vector<ListedFile>> files;
  std::optional<std::string> next_page_token;  // absent or empty on the last page
  bool operator==(const ListedFilesPage&) const = default;
};
VM_JSON_RECORD(ListedFilesPage, field("files", &Self::files), field("nextPageToken", &Self::next_page_token))

// Compiled once, in providers.cpp.
#define VM_API_GOOGLE_DRIVE_STORAGE_ADAPTOR_CODECS \
  TokenResponse, FileResource, FileListResponse, PagedResponse, CreateFileResponse, ListedFile, ListedFilesPage
VM_JSON_COMPILED(VM_API_GOOGLE_DRIVE_STORAGE_ADAPTOR_CODECS)

}  // namespace google_drive_storage_adaptor

namespace onedrive_storage_adaptor {
using oauth::TokenResponse;

// A Graph drive item cut down to the two properties used; the single-property look-up
// ("$select=webUrl") reads with an empty name.
struct DriveItem {
  std::string name;
  std::optional<std::string> web_url;
  bool operator==(const DriveItem&) const = default;
};
VM_JSON_RECORD(DriveItem, with_default("name", &Self::name), with_default("webUrl", &Self::web_url))

struct DriveChildrenResponse {
  std::vector<DriveItem> value;                // empty when absent; null is refused
  std::optional<std::string> odata_next_link;  // the complete address of the next page
  bool operator==(const DriveChildrenResponse&) const = default;
};
VM_JSON_RECORD(DriveChildrenResponse, with_default("value", &Self::value),
               field("@odata.nextLink", &Self::odata_next_link))

// An upload session: the reply that opens it (uploadUrl and expirationDateTime) and the 202
// to each fragment but the last (nextExpectedRanges, "{from}-" or "{from}-{to}").
struct UploadSession {
  std::optional<std::string> upload_url;
  std::optional<std::string> expiration_date_time;
  std::vector<std::string> next_expected_ranges;  // empty when absent
  bool operator==(const UploadSession&) const = default;
};
VM_JSON_RECORD(UploadSession, field("uploadUrl", &Self::upload_url),
               field("expirationDateTime", &Self::expiration_date_time),
               with_default("nextExpectedRanges", &Self::next_expected_ranges))

// A child of a folder as a look at its entries reads it: when Graph last wrote it, its size,
// and whether it is a folder (it has a "folder" facet, whatever that holds).
struct ChildEntry {
  std::string name;
  std::optional<DateTime> last_modified_date_time;
  std::optional<std::uint64_t> size;
  std::optional<json::Value> folder;
  bool operator==(const ChildEntry&) const = default;
};
VM_JSON_RECORD(ChildEntry, with_default("name", &Self::name),
               field("lastModifiedDateTime", &Self::last_modified_date_time), field("size", &Self::size),
               field("folder", &Self::folder))

struct ChildEntriesResponse {
  std::vector<ChildEntry> value;               // empty when absent; null is refused
  std::optional<std::string> odata_next_link;  // the complete address of the next page
  bool operator==(const ChildEntriesResponse&) const = default;
};
VM_JSON_RECORD(ChildEntriesResponse, with_default("value", &Self::value),
               field("@odata.nextLink", &Self::odata_next_link))

// Compiled once, in providers.cpp.
#define VM_API_ONEDRIVE_STORAGE_ADAPTOR_CODECS \
  DriveItem, DriveChildrenResponse, UploadSession, ChildEntry, ChildEntriesResponse
VM_JSON_COMPILED(VM_API_ONEDRIVE_STORAGE_ADAPTOR_CODECS)

}  // namespace onedrive_storage_adaptor

}  // namespace vm::api
