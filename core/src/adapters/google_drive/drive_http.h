#pragma once
// Request helpers shared by the Google Drive adaptor's object and folder code.
#include <string>
#include <string_view>

#include "adapters/api/http_api_with_auth.h"
#include "adapters/google_drive/google_drive_error.h"
#include "adapters/http/http_client.h"
#include "api_types/json/json.h"
#include "domain/secret.h"

namespace vm::drive {

inline http::Header bearer_header(const SecretString& token) {
  return {"Authorization", "Bearer " + std::string(token.view())};
}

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

}  // namespace vm::drive
