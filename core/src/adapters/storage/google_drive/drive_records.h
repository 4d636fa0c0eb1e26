#pragma once
// The members of Google's replies that the Drive adaptor reads; all others are skipped.
#include <optional>
#include <string>
#include <vector>

#include "api_types/json/json.h"
#include "api_types/secret_text.h"

namespace vm::drive {

// The token endpoint's reply to a refresh. A new refresh token, if any, is ignored.
struct TokenResponse {
  SecretText access_token;
};
VM_JSON_RECORD(TokenResponse, field("access_token", &Self::access_token))

struct FileResource {
  std::string id;
  std::string name;  // empty when absent
  std::optional<std::string> web_view_link;
};
VM_JSON_RECORD(FileResource, field("id", &Self::id), with_default("name", &Self::name),
               field("webViewLink", &Self::web_view_link))

// One search reply; no "files" (or null) found nothing.
struct FileListResponse {
  std::optional<std::vector<FileResource>> files;
};
VM_JSON_RECORD(FileListResponse, field("files", &Self::files))

// One page of a listing; no (or an empty) "nextPageToken" is the last page.
struct PagedResponse {
  std::optional<std::vector<FileResource>> files;
  std::optional<std::string> next_page_token;
};
VM_JSON_RECORD(PagedResponse, field("files", &Self::files), field("nextPageToken", &Self::next_page_token))

struct CreateFileResponse {
  std::string id;
};
VM_JSON_RECORD(CreateFileResponse, field("id", &Self::id))

}  // namespace vm::drive
