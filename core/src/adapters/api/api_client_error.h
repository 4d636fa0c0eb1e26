#pragma once
// The error of every call to the Vaultmere service: the service answered with its error
// body (Api), no usable reply arrived or a body could not be read (Transport), or the
// client describes the failure in words (InvalidUrl: a path that does not join,
// "Not authenticated", a reply that does not decode).
#include <expected>
#include <string>

#include "api_types/common.h"
#include "base/storage_error.h"

namespace vm {

class ApiClientError {
 public:
  enum class Kind { Api, Transport, InvalidUrl };

  static ApiClientError api(api::ApiError error);
  // `cause` is the HTTP client's error (connection, time-out, body or decoding failure).
  static ApiClientError transport(ErrorSource cause);
  static ApiClientError invalid_url(std::string text);
  // No session to call with: InvalidUrl "Not authenticated", told apart by its state, not its text.
  static ApiClientError not_authenticated();

  Kind kind() const { return kind_; }
  const api::ApiError& api_error() const { return api_; }
  const std::string& text() const { return text_; }
  const ErrorSource& cause() const { return cause_; }
  bool is_not_authenticated() const { return not_authenticated_; }

  // The Api kind shows the user text of its ApiError; Transport "transport error";
  // InvalidUrl "Invalid Url {text}".
  std::string to_string() const;
  std::string debug() const;

 private:
  Kind kind_ = Kind::InvalidUrl;
  api::ApiError api_;
  std::string text_;
  ErrorSource cause_;
  bool not_authenticated_ = false;
};

template <class T>
using ApiResult = std::expected<T, ApiClientError>;

// The user-facing text of a service error: "The requested {} was not found.", "Your session
// has expired. Please sign in again.", "You don't have permission to perform this action.",
// the service's own message for Validation and Conflict, "Something went wrong. Please try
// again." for Internal.
std::string api_error_user_message(const api::ApiError& error);

// The core's view of a service-client error: NotFound -> NotFound, Unauthorized and
// Forbidden -> PermissionDenied, Validation -> Validation, Conflict and Internal -> Internal
// (messages: the user texts above); Transport -> Network with the HTTP client's text, the
// error as source; InvalidUrl -> Internal "Invalid URL: {}", except "Not authenticated",
// which is PermissionDenied with that same text (no session is a permission matter).
StorageError storage_error_from_api(const ApiClientError& error);

}  // namespace vm
