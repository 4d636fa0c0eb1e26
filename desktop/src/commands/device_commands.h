#pragma once
// This computer at the service: registering it as a device under its physical id (the one
// derived from the machine id), looking devices up and listing them, and the machine
// identity the window shows (physical id, platform, host name). The device id of the state
// is written only after the service has answered, never held across the call.
#include <string_view>

#include "commands/command_table.h"

namespace vm::desktop {

// The platform this program registers devices under and reports to the window.
inline constexpr std::string_view kPlatform = "linux";

void register_device_commands(CommandTable& table);

}  // namespace vm::desktop
