#pragma once
// The state guards of the job commands: a copy of what a command needs out of the key cell
// or the device cell, or the guard's error. The error (and its "Command skipped (expected
// state)" line) is made only when the value is missing. Copies are wiped when dropped.
#include <string_view>

#include "errors/error.h"
#include "models/app.h"

namespace vm::desktop {

// The guard texts are those of error.h: kEncryptionLockedText unless a guard is given its own.
CommandResult<SecretKey> require_dek(const App& app);
CommandResult<UnlockedKeys> require_unlocked_keys(const App& app);
CommandResult<DerivedKeys> require_derived_keys(const App& app, std::string_view locked_text);
CommandResult<Uuid> require_device_id(const App& app);

}  // namespace vm::desktop
