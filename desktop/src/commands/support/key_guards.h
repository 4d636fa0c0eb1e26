#pragma once
// The state guards of the job commands: a copy of what a command needs out of the key cell
// or the device cell, or the guard's error. The error (and its "Command skipped (expected
// state)" line) is made only when the value is missing. Copies are wiped when dropped.
#include <string_view>

#include "app.h"
#include "error.h"

namespace vm::desktop {

// The guard texts: the full one of the commands that start jobs or open stored storages,
// the short one of the configuration and job-detail commands, the bare one of the listings
// of files and of the bin.
inline constexpr std::string_view kKeyLockedText = "Encryption not unlocked. Please enter your encryption password first.";
inline constexpr std::string_view kKeysLockedShortText = "Encryption not unlocked.";
inline constexpr std::string_view kKeysLockedBareText = "Encryption not unlocked";
inline constexpr std::string_view kDeviceMissingText = "Device not registered. Please complete setup first.";

CommandResult<SecretKey> require_dek(const App& app);
CommandResult<UnlockedKeys> require_unlocked_keys(const App& app);
CommandResult<DerivedKeys> require_derived_keys(const App& app, std::string_view locked_text);
CommandResult<Uuid> require_device_id(const App& app);

}  // namespace vm::desktop
