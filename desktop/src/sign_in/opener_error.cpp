/*
 * Turns a failed browser launch into a command error and passes success through unchanged.
 */
#include "sign_in/opener_error.h"

namespace vm::desktop {

CommandResult<void> opener_error_to_command_error(const std::expected<void, std::string>& outcome) {
  if (outcome) return {};
  return std::unexpected(command_error_from_string("Failed to open browser: " + outcome.error()));
}

}  // namespace vm::desktop
