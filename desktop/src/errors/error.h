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

// The texts of a locked key and of a device not yet registered, each written here once: the
// full one of the commands that start jobs or open stored storages, the short one of the
// configuration, job-detail and key commands, the bare one of the listings of files and of
// the bin, and the scheduler's own.
inline constexpr std::string_view kEncryptionLockedText =
    "Encryption not unlocked. Please enter your encryption password first.";
inline constexpr std::string_view kKeysLockedShortText = "Encryption not unlocked.";
inline constexpr std::string_view kKeysLockedBareText = "Encryption not unlocked";
inline constexpr std::string_view kSchedulerKeysMissingText = "Derived keys not available for scheduler.";
inline constexpr std::string_view kDeviceMissingText = "Device not registered. Please complete setup first.";
inline constexpr std::string_view kSchedulerDeviceMissingText = "Device not registered for scheduler.";

class CommandError {
 public:
  enum class Kind { NotFound, Unauthorized, Validation, Internal };
  // Locked and Unregistered are where a user stands before unlocking or finishing set-up, not
  // faults: such an error is logged at Debug as an expected state. The page sees only the
  // kind and the message.
  enum class State { Failed, Locked, Unregistered };

  CommandError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static CommandError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static CommandError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
  static CommandError validation(std::string m) { return {Kind::Validation, std::move(m)}; }
  static CommandError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  // Internal with `text`, one of the texts above; each logs "Command skipped (expected state)".
  static CommandError locked(std::string_view text);
  static CommandError unregistered(std::string_view text);

  Kind kind() const { return kind_; }
  State state() const { return state_; }
  std::string_view code() const;
  const std::string& message() const { return message_; }
  // The text form in logs: the message alone.
  const std::string& to_string() const { return message_; }

  // Equal when the page would receive the same error: the state changes only the log level.
  bool operator==(const CommandError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

 private:
  CommandError(State state, std::string_view text);

  Kind kind_;
  std::string message_;
  State state_ = State::Failed;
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
// Internal with the text unchanged, logged as "Command failed". A locked key or a missing
// device is CommandError::locked / unregistered instead.
CommandError command_error_from_string(std::string message);

// {"code":"...","message":"..."}
std::string serialize_command_error(const CommandError& error);

template <class T>
using CommandResult = std::expected<T, CommandError>;

}  // namespace vm::desktop
