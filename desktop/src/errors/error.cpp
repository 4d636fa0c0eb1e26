/*
 * Maps failures of storage, the API client, JSON and file operations onto the four kinds the
 * window knows, logging each as it converts. The log often gets a fuller text than the returned
 * message, so it is the place to look for detail the page does not show. Locked and unregistered
 * states go through their own constructor, which logs at Debug. serialize_command_error then
 * writes what the page receives.
 */
#include "errors/error.h"

#include "api_types/json/writer.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kErrorLog = "desktop_lib::error";

}  // namespace

// The kind is Internal, so code() gives "internal" and only state() sets such an error apart.
// Logging happens at construction; copying the error later does not log again.
CommandError::CommandError(State state, std::string_view text) : kind_(Kind::Internal), message_(text), state_(state) {
  log::debug(kErrorLog, "Command skipped (expected state)", {{"message", message_}});
}

CommandError CommandError::locked(std::string_view text) { return {State::Locked, text}; }

CommandError CommandError::unregistered(std::string_view text) { return {State::Unregistered, text}; }

std::string_view CommandError::code() const {
  // No default label, so a compiler can warn when a new kind lacks a case; the return below the
  // switch covers values outside the enumerators.
  switch (kind_) {
    case Kind::NotFound:
      return "not_found";
    case Kind::Unauthorized:
      return "unauthorized";
    case Kind::Validation:
      return "validation";
    case Kind::Internal:
      return "internal";
  }
  return "internal";
}

CommandError command_error_from_core(const StorageError& e) {
  log::error(kErrorLog, "Command failed", {{"error", e.debug()}});
  using K = StorageError::Kind;
  switch (e.kind()) {
    case K::NotFound:
      return CommandError::not_found(e.message());
    case K::PermissionDenied:
      return CommandError::unauthorized(e.message());
    case K::Validation:
      return CommandError::validation(e.message());
    // Uses to_string() where the other cases use message(), because the page is to see the
    // sentence that names the storage.
    case K::AuthTokenExpired:
      return CommandError::unauthorized(e.to_string());
    case K::Network:
    case K::Internal:
      return CommandError::internal(e.message());
  }
  return CommandError::internal(e.message());
}

CommandError command_error_from_api(const ApiClientError& e) {
  log::error(kErrorLog, "API client error", {{"error", e.debug()}});
  using K = api::ApiError::Kind;
  switch (e.kind()) {
    case ApiClientError::Kind::Api:
      // api_error() is read only once the outer kind is known to be Api.
      switch (e.api_error().kind) {
        case K::NotFound:
          return CommandError::not_found(e.to_string());
        case K::Unauthorized:
        case K::Forbidden:
          return CommandError::unauthorized(e.to_string());
        case K::Validation:
          return CommandError::validation(e.to_string());
        // The window has no code for a conflict, so it arrives as "internal" and only the message
        // tells it apart.
        case K::Conflict:
        case K::Internal:
          return CommandError::internal(e.to_string());
      }
      return CommandError::internal(e.to_string());
    case ApiClientError::Kind::Transport:
      return CommandError::internal(e.to_string());
    case ApiClientError::Kind::InvalidUrl:
      // No session is a matter of signing in, not an internal fault.
      if (e.is_not_authenticated()) return CommandError::unauthorized(e.to_string());
      return CommandError::internal(e.to_string());
  }
  return CommandError::internal(e.to_string());
}

CommandError command_error_from_json(const json::Error& e) {
  log::error(kErrorLog, "Serialization failed", {{"error", e.to_string()}});
  return CommandError::internal("Failed to process data. Please try again.");
}

CommandError command_error_from_io(std::error_code ec) {
  std::string text = make_io_cause(ec)->display();
  log::error(kErrorLog, "IO operation failed", {{"error", text}});
  return CommandError::internal("File operation failed: " + text);
}

CommandError command_error_from_string(std::string message) {
  // Logged before the return moves the message away; in the other order the log could lose the
  // text.
  log::error(kErrorLog, "Command failed", {{"message", message}});
  return CommandError::internal(std::move(message));
}

// The state is left out, so a locked key reaches the page as an ordinary "internal" error with its
// own message.
std::string serialize_command_error(const CommandError& e) {
  json::Writer w;
  w.begin_object();
  w.key("code");
  w.string_value(e.code());
  w.key("message");
  w.string_value(e.message());
  w.end_object();
  return w.take();
}

}  // namespace vm::desktop
