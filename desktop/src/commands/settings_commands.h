#pragma once
// The window's commands of scheduler, maintenance, application settings and the tray:
//   automatic backup   get_auto_backup_settings, enable_auto_backup, disable_auto_backup
//   clean-up           run_garbage_collection, list_gc_runs, get_gc_run_detail,
//                      get_retention_settings, update_retention_settings (maintenance_commands.h)
//   tray               set_tray_configs, set_tray_status
//   start at login     enable_start_at_login, disable_start_at_login, is_start_at_login_enabled
//   updates            check_for_updates, install_update (update_commands.h)
#include <cstdint>
#include <string>
#include <vector>

#include "api_types/auto_backup.h"
#include "api_types/tray.h"
#include "commands/command_table.h"

namespace vm::desktop {

void register_settings_commands(CommandTable& table);

// The stored choice, or the default {false, 60} when nothing whole is stored. Never fails.
CommandResult<api::AutoBackupSettings> get_auto_backup_settings(const App& app);
// Needs the unlocked key ("Encryption not unlocked. Please enter your encryption password
// first.", nothing saved); saves {true, interval_minutes}, then (re)starts the loop. A
// failed start leaves the settings saved as enabled.
CommandResult<void> enable_auto_backup(const App& app, std::uint64_t interval_minutes);
// Stops the loop, waiting for a cycle in progress, then saves {false, 60}.
CommandResult<void> disable_auto_backup(const App& app);

// Replace the tray's entries or status line (an empty label is an empty line, not none),
// then rebuild the menu.
CommandResult<void> set_tray_configs(const App& app, std::vector<api::TrayConfigItem> configs);
CommandResult<void> set_tray_status(const App& app, std::string label);

// One switch each; a successful switch rebuilds the tray so its check mark follows (a
// failed rebuild is only logged). Failures: "Failed to enable start at login: {}",
// "Failed to disable start at login: {}", "Failed to check start at login: {}".
CommandResult<void> enable_start_at_login(const App& app);
CommandResult<void> disable_start_at_login(const App& app);
CommandResult<bool> is_start_at_login_enabled(const App& app);

}  // namespace vm::desktop
