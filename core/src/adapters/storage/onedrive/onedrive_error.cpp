/*
 * Turns HTTP outcomes into OneDriveError values and those into StorageError. onedrive_send
 * separates requests without a usable status from replies that have one; a caller gives an
 * unsuccessful reply to onedrive_request_failure, which picks the kind by status.
 * map_onedrive_error is the last step, where the kinds become storage errors.
 */
#include "adapters/storage/onedrive/onedrive_error.h"

#include "adapters/http/reply_text.h"
#include "adapters/http/request_failure.h"
#include "log/log.h"
#include "ports/storage.h"

namespace vm {
namespace {

constexpr std::string_view kOnedriveErrorLog = "vaultmere_core::adapters::onedrive_storage_adaptor";

}  // namespace

bool onedrive_transient_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

// make_cause yields an error source, so the inner call picks the other overload instead of
// recursing.
OneDriveError OneDriveError::other(std::string text) { return other(make_cause("Message", std::move(text))); }

OneDriveResult<OneDriveReply> onedrive_send(const http::HttpClient& client, const http::Request& request) {
  auto reply = client.send(request);
  if (reply) return OneDriveReply{std::move(*reply), nullptr};
  const http::TransportError& e = reply.error();
  // Tested before the status, so an oversized reply is TooLarge even if its status arrived.
  if (e.kind == http::TransportErrorKind::TooLarge)
    return std::unexpected(OneDriveError::too_large(transport_cause(e)));
  // A status of 0 means that none arrived. Otherwise the status is kept, so a 404 whose body broke
  // off still ends as not_found rather than as a transport error.
  if (e.reply_status == 0) return std::unexpected(onedrive_transport_error(e));
  OneDriveReply broken;
  broken.response.status = e.reply_status;
  broken.body_error = transport_cause(e);
  return broken;
}

OneDriveError onedrive_transport_error(const http::TransportError& error) {
  return OneDriveError::transport(transport_cause(error));
}

std::string onedrive_reply_text(const OneDriveReply& reply) {
  return reply.body_error ? std::string() : reply_text(reply.response);
}

OneDriveError onedrive_request_failure(const OneDriveReply& reply, std::string_view context) {
  if (reply.status() == 401) return OneDriveError::unauthorized();
  if (reply.status() == 404) return OneDriveError::not_found();
  std::string body = onedrive_reply_text(reply);
  log::warn(kOnedriveErrorLog, "Microsoft OneDrive request failed",
            {{"status", http::status_display(reply.status())}, {"context", std::string(context)}, {"body", body}});
  std::string message = onedrive_failure_message(reply.status(), body, context);
  if (onedrive_transient_status(reply.status())) return OneDriveError::transient(std::move(message));
  return OneDriveError::other(std::move(message));
}

std::string onedrive_failure_message(long status, std::string_view body, std::string_view context) {
  if (status == 429) return "Microsoft OneDrive is rate limiting requests. Try again in a few minutes.";
  // This range and the 429 above must match onedrive_transient_status, or a Transient error would
  // carry the general failure text with its body excerpt.
  if (status >= 500 && status <= 599)
    return "Microsoft OneDrive is temporarily unavailable. Try again in a few minutes.";
  return http::request_failure_text("Microsoft OneDrive", context, status, body);
}

StorageError map_onedrive_error(OneDriveError error) {
  using K = OneDriveError::Kind;
  switch (error.kind()) {
    case K::Transport:
      return StorageError::network("temporary Microsoft OneDrive network failure", error.cause());
    case K::NotFound:
      return StorageError::not_found("Microsoft OneDrive object not found");
    case K::Unauthorized:
      return StorageError::permission_denied("Microsoft OneDrive authentication failed", error.cause());
    case K::Transient:
      // Transient holds no cause, so its user text is all that travels on.
      return StorageError::network(error.user_message());
    case K::TooLarge:
      return object_too_large("Microsoft OneDrive", error.cause());
    case K::Other: {
      // The cause may be null; the message then ends after the colon.
      std::string text = error.cause() ? error.cause()->display() : std::string();
      return StorageError::internal("Microsoft OneDrive error: " + text, error.cause());
    }
  }
  // Every kind returns inside the switch, so this serves only a value outside the enum.
  return StorageError::internal("Microsoft OneDrive error");
}

}  // namespace vm
