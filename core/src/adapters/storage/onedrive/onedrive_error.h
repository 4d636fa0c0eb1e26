#pragma once
// OneDriveError: how a request of the OneDrive adaptor failed, before it leaves the adaptor
// as a StorageError. A 401 and a 404 stay apart from the rest because the operations act on
// them (refresh and retry once; an absent object); rate limiting and server trouble carry a
// fixed user text; everything else carries the status and an excerpt of the reply.
#include <expected>
#include <string>
#include <string_view>

#include "adapters/http/http_client.h"
#include "base/storage_error.h"

namespace vm {

class OneDriveError {
 public:
  enum class Kind { Transport, NotFound, Unauthorized, Transient, Other, TooLarge };

  // No reply (or a reply body that broke off where the bytes themselves are the result).
  static OneDriveError transport(ErrorSource http_error) { return {Kind::Transport, std::move(http_error), {}}; }
  static OneDriveError not_found() { return {Kind::NotFound, nullptr, {}}; }
  // Empty cause when made from a status; the token endpoint's refusal text otherwise.
  static OneDriveError unauthorized(ErrorSource cause = nullptr) { return {Kind::Unauthorized, std::move(cause), {}}; }
  static OneDriveError transient(std::string user_message) {
    return {Kind::Transient, nullptr, std::move(user_message)};
  }
  static OneDriveError other(ErrorSource cause) { return {Kind::Other, std::move(cause), {}}; }
  // A reply above its request's limit.
  static OneDriveError too_large(ErrorSource http_error) { return {Kind::TooLarge, std::move(http_error), {}}; }
  // Other whose cause displays exactly `text`.
  static OneDriveError other(std::string text);

  Kind kind() const { return kind_; }
  bool is_unauthorized() const { return kind_ == Kind::Unauthorized; }
  const ErrorSource& cause() const { return cause_; }
  // Transient only.
  const std::string& user_message() const { return user_message_; }

 private:
  OneDriveError(Kind kind, ErrorSource cause, std::string user_message)
      : kind_(kind), cause_(std::move(cause)), user_message_(std::move(user_message)) {}
  Kind kind_;
  ErrorSource cause_;
  std::string user_message_;
};

template <class T>
using OneDriveResult = std::expected<T, OneDriveError>;

// A reply whose status and headers arrived. When its body broke off, `body_error` holds the
// client's error and the body is empty.
struct OneDriveReply {
  http::Response response;
  ErrorSource body_error;

  long status() const { return response.status; }
  bool ok() const { return response.ok(); }
};

// Sends through `client`: a reply (whole or with a broken body), TooLarge, or Transport.
OneDriveResult<OneDriveReply> onedrive_send(const http::HttpClient& client, const http::Request& request);

// 429 and 500-599: rate limiting and server trouble.
bool onedrive_transient_status(long status);

// Transport holding the HTTP client's error; every kind of transport failure alike.
OneDriveError onedrive_transport_error(const http::TransportError& error);

// For a reply outside 200-299: 401 Unauthorized and 404 NotFound without reading or logging
// the body; otherwise logs "Microsoft OneDrive request failed" (status, context, whole body)
// at Warn and gives Transient for 429 and 5xx, Other for the rest, with the failure message.
OneDriveError onedrive_request_failure(const OneDriveReply& reply, std::string_view context);

// The user text of a failed call: fixed texts for 429 and 5xx; otherwise
// http::request_failure_text for the provider "Microsoft OneDrive".
std::string onedrive_failure_message(long status, std::string_view body, std::string_view context);

// The reply body as text: by its declared charset, UTF-8 when none; empty when it broke off.
std::string onedrive_reply_text(const OneDriveReply& reply);

// Transport -> Network "temporary Microsoft OneDrive network failure"; NotFound -> NotFound
// "Microsoft OneDrive object not found"; Unauthorized -> PermissionDenied "Microsoft OneDrive
// authentication failed"; Transient -> Network with its text; Other -> Internal
// "Microsoft OneDrive error: {cause}"; TooLarge -> object_too_large. Causes travel on as
// sources. Never AuthTokenExpired.
StorageError map_onedrive_error(OneDriveError error);

}  // namespace vm
