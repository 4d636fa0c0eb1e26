#pragma once
// The requests of the Google Drive adaptor: its HTTP client and the Drive API's addresses,
// shared by the object code of the adaptor and the folder tree.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/http/http_client.h"
#include "adapters/http/reply_text.h"
#include "adapters/storage/google_drive/google_drive_error.h"
#include "api_types/json/json.h"
#include "api_types/providers.h"
#include "domain/secret.h"

namespace vm::drive {

// Google's replies as the adaptor reads them (api_types/providers.h).
using api::google_drive_storage_adaptor::CreateFileResponse;
using api::google_drive_storage_adaptor::FileListResponse;
using api::google_drive_storage_adaptor::FileResource;
using api::google_drive_storage_adaptor::ListedFilesPage;
using api::google_drive_storage_adaptor::PagedResponse;
using api::google_drive_storage_adaptor::TokenResponse;

inline http::Header bearer_header(const SecretString& token) { return http::bearer_authorization(token.view()); }

// A reply outside 200-299: 401 is Unauthorized, anything else the failure of `context`.
inline GoogleDriveError refused(const http::Response& reply, std::string_view context) {
  if (reply.status == 401) return GoogleDriveError::unauthorized();
  return google_drive_request_failure(reply.status, reply_text(reply), context);
}

template <json::Encodable T>
DriveResult<T> decode_reply(const http::Response& reply) {
  auto value = json::from_json_bytes<T>(reply.body);
  if (!value) return std::unexpected(GoogleDriveError::other(decode_cause(value.error())));
  return std::move(*value);
}

using Query = std::vector<std::pair<std::string, std::string>>;

class DriveHttp {
 public:
  // `api_base` without a trailing "/".
  DriveHttp(std::shared_ptr<http::HttpClient> client, std::string api_base)
      : client_(std::move(client)), api_base_(std::move(api_base)) {}

  // One request. Its headers are wiped afterwards (bearer headers carry the token), its body
  // too when `secret_body` (the refresh form carries the client secret and refresh token).
  DriveResult<http::Response> send(http::Request request, bool secret_body = false) const;

  // "{api_base}/drive/v3/files{suffix}" with the query form-encoded.
  std::string files_url(std::string_view suffix, const Query& query) const;
  // "{api_base}/upload/drive/v3/files{suffix}?{query}".
  std::string upload_url(std::string_view suffix, std::string_view query) const;

  // The first file resource a search finds, if any; `context` names the search in failures.
  DriveResult<std::optional<FileResource>> first_match(const SecretString& token, std::string query,
                                                       std::string_view fields, std::string_view context) const;
  // The id of the first item a search finds, if any.
  DriveResult<std::optional<std::string>> first_id(const SecretString& token, std::string query,
                                                   std::string_view context) const;

 private:
  std::shared_ptr<http::HttpClient> client_;
  std::string api_base_;
};

}  // namespace vm::drive
