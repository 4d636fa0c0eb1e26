#pragma once
// GoogleDriveError: how a request of the Google Drive adaptor fails until the failure leaves
// the adaptor as a StorageError (map_google_drive_error). Unauthorized is also the signal to
// refresh the access token and repeat the request once.
#include <expected>
#include <string>
#include <string_view>

#include "adapters/http/http_client.h"
#include "base/storage_error.h"

namespace vm {

class GoogleDriveError {
 public:
  enum class Kind {
    Transport,     // no usable reply: connection failure, time-out, broken transfer
    NotFound,      // the object does not exist
    Unauthorized,  // Drive (or the token endpoint) refused the token
    Transient,     // 429 or 5xx; text() is the user-readable explanation
    Other,         // any other failure; the cause says what
    TooLarge,      // a reply above its request's limit
  };

  static GoogleDriveError transport(ErrorSource cause) { return {Kind::Transport, {}, std::move(cause)}; }
  static GoogleDriveError not_found(ErrorSource cause = nullptr) { return {Kind::NotFound, {}, std::move(cause)}; }
  static GoogleDriveError unauthorized(ErrorSource cause = nullptr) {
    return {Kind::Unauthorized, {}, std::move(cause)};
  }
  static GoogleDriveError transient(std::string text) { return {Kind::Transient, std::move(text), nullptr}; }
  static GoogleDriveError other(ErrorSource cause = nullptr) { return {Kind::Other, {}, std::move(cause)}; }
  static GoogleDriveError too_large(ErrorSource cause) { return {Kind::TooLarge, {}, std::move(cause)}; }
  // Other whose cause is a plain message.
  static GoogleDriveError other(std::string message);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const ErrorSource& cause() const { return cause_; }
  bool is_unauthorized() const { return kind_ == Kind::Unauthorized; }

 private:
  GoogleDriveError(Kind kind, std::string text, ErrorSource cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string text_;
  ErrorSource cause_;
};

template <class T>
using DriveResult = std::expected<T, GoogleDriveError>;

inline constexpr std::string_view kGoogleDriveLogTarget = "vaultmere_core::adapters::google_drive_storage_adaptor";

// A refused request (any status outside 200-299 but 401, which callers handle first). Logs
// "Google Drive request failed" at Warn with the status, the context and the whole body;
// 429 and 5xx are Transient with fixed advice, anything else Other with the failure text.
GoogleDriveError google_drive_request_failure(long status, std::string_view body, std::string_view context);

// A request that got no usable reply (TooLarge for one above its limit). The client's error
// is the cause.
GoogleDriveError google_drive_transport_error(const http::TransportError& error);

// Transport: Network "temporary Google Drive network failure"; NotFound: NotFound "Google
// Drive object not found"; Unauthorized: PermissionDenied "Google Drive authentication
// failed (token expired or revoked)"; Transient: Network with its text; Other: Internal
// "Google Drive error: {cause}" (or "unexpected Google Drive error" without a cause);
// TooLarge: object_too_large. The cause becomes the source.
StorageError map_google_drive_error(GoogleDriveError error);

}  // namespace vm
