/*
 * Sorts Drive failures into kinds and turns them into the storage port's errors. Refused replies
 * are classified by status, requests without a usable reply by transport error kind, and
 * map_google_drive_error then translates either into a StorageError.
 */
#include "adapters/storage/google_drive/google_drive_error.h"

#include "adapters/http/reply_text.h"
#include "adapters/http/request_failure.h"
#include "log/log.h"
#include "ports/storage.h"

namespace vm {

GoogleDriveError GoogleDriveError::other(std::string message) {
  return other(make_cause("Message", std::move(message)));
}

GoogleDriveError google_drive_request_failure(long status, std::string_view body, std::string_view context) {
  // Logged before sorting, since the transient messages below carry neither status nor body.
  log::warn(kGoogleDriveLogTarget, "Google Drive request failed",
            {{"status", http::status_display(status)}, {"context", std::string(context)}, {"body", std::string(body)}});
  if (status == 429)
    return GoogleDriveError::transient("Google Drive is rate limiting requests. Try again in a few minutes.");
  // 503 is transient, while 403 or 404 falls through to Other with status and body passed into its
  // text. A 401 that came through refused never gets here.
  if (status >= 500 && status <= 599)
    return GoogleDriveError::transient("Google Drive is temporarily unavailable. Try again in a few minutes.");
  return GoogleDriveError::other(http::request_failure_text("Google Drive", context, status, body));
}

GoogleDriveError google_drive_transport_error(const http::TransportError& error) {
  // The client hands back every reply that arrived, whatever its status, so what remains
  // here is a request that got no usable reply.
  if (error.kind == http::TransportErrorKind::TooLarge) return GoogleDriveError::too_large(transport_cause(error));
  return GoogleDriveError::transport(transport_cause(error));
}

StorageError map_google_drive_error(GoogleDriveError error) {
  ErrorSource cause = error.cause();
  switch (error.kind()) {
    case GoogleDriveError::Kind::Transport:
      return StorageError::network("temporary Google Drive network failure", std::move(cause));
    case GoogleDriveError::Kind::NotFound:
      return StorageError::not_found("Google Drive object not found", std::move(cause));
    case GoogleDriveError::Kind::Unauthorized:
      return StorageError::permission_denied("Google Drive authentication failed (token expired or revoked)",
                                             std::move(cause));
    case GoogleDriveError::Kind::Transient:
      // A transient error's text is already a full sentence for the user, so it becomes the
      // message and no cause is attached.
      return StorageError::network(error.text());
    case GoogleDriveError::Kind::TooLarge:
      return object_too_large("Google Drive", std::move(cause));
    case GoogleDriveError::Kind::Other:
      // The message below reads the cause, so an error without one needs its own text.
      if (!cause) return StorageError::internal("unexpected Google Drive error");
      // The cause is passed without a move because argument evaluation order is unspecified: a
      // move could empty it before display() reads it.
      return StorageError::internal("Google Drive error: " + cause->display(), cause);
  }
  return StorageError::internal("unexpected Google Drive error");
}

}  // namespace vm
