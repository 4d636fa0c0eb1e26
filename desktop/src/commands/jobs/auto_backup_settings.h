#pragma once
// The saved choice of automatic backup: the key "settings" of the store "auto-backup.json".
#include <optional>
#include <string_view>

#include "api_types/auto_backup.h"
#include "errors/error.h"
#include "shell/shell.h"

namespace vm::desktop {

inline constexpr std::string_view kAutoBackupStore = "auto-backup.json";
inline constexpr std::string_view kAutoBackupKey = "settings";

// The saved record; nothing (and nothing logged) when the store does not open, the key is
// absent or its value is not a whole record.
std::optional<api::AutoBackupSettings> load_auto_backup_settings(const Shell& shell);

// Sets "settings" and saves the store. Failures, internal through command_error_from_string:
// "Failed to open auto-backup store: {}", "Failed to serialize settings: {}", "Failed to
// save auto-backup store: {}".
CommandResult<void> save_auto_backup_settings(const Shell& shell, const api::AutoBackupSettings& settings);

}  // namespace vm::desktop
