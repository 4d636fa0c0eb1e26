#pragma once
// The outcome of asking the shell's opener to show an address, as a command error.
#include <expected>
#include <string>

#include "errors/error.h"

namespace vm::desktop {

// Nothing on success; else "Failed to open browser: {opener's text}" (logged as it is made).
CommandResult<void> opener_error_to_command_error(const std::expected<void, std::string>& outcome);

}  // namespace vm::desktop
