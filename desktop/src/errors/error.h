#pragma once
// CommandError: how every command of the window fails. The window reads its "code"
// ("not_found", "unauthorized", "validation", "internal") and shows its "message". Each
// conversion below logs once (target desktop_lib::error) as it converts.
#include <string>
#include <string_view>
#include <system_error>

#include "adapters/api/api_client_error.h"
#include "api_types/json/error.h"
#include "base/storage_error.h"

namespace vm::desktop {

class CommandError {
 public:
  enum class Kind { NotFound, Unauthorized, Validation, Internal };

  CommandError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static CommandError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static CommandError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
  static CommandError validation(std::string m) { return {Kind::Validation, std::move(m)}; }
  static CommandError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

  Kind kind() const { return kind_; }
  std::string_view code() const;
  const std::string& message() const { return message_; }
  // The text form in logs: the message alone.
  const std::string& to_string() const { return message_; }

  bool operator==(const CommandError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// The variant's own message (no "Not found: " prefix); AuthTokenExpired is Unauthorized
// "Auth token expired for storage {id}".
CommandError command_error_from_core(const StorageError& error);
// The user text of the service error; Transport "transport error"; InvalidUrl "Invalid Url {}"
// (Unauthorized when there is no session, Internal otherwise).
CommandError command_error_from_api(const ApiClientError& error);
// Always "Failed to process data. Please try again."; the JSON error goes to the log only.
CommandError command_error_from_json(const json::Error& error);
// "File operation failed: {}".
CommandError command_error_from_io(std::error_code error);
// Internal with the text unchanged. The guard texts of a locked key or an unregistered
// device are logged as an expected state at Debug, anything else as "Command failed".
CommandError command_error_from_string(std::string message);

// {"code":"...","message":"..."}
std::string serialize_command_error(const CommandError& error);

template <class T>
using CommandResult = std::expected<T, CommandError>;

}  // namespace vm::desktop
