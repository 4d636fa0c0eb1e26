/*
 * Reads and switches automatic backup, the tray's contents and start at login. Automatic backup
 * lives in two places, the stored settings and the running loop, and switching it on or off
 * changes both while holding the scheduler control. The tray setters write the shared tray state
 * first and then rebuild the menu, whose error becomes the command's. The start-at-login switches
 * rebuild the tray only after the shell has accepted the change.
 */
#include "commands/settings_commands.h"

#include "commands/jobs/auto_backup_settings.h"
#include "commands/jobs/scheduler_control.h"
#include "commands/plumbing/key_guards.h"
#include "models/tray_menu.h"

namespace vm::desktop {

CommandResult<api::AutoBackupSettings> get_auto_backup_settings(const App& app) {
  return load_auto_backup_settings(app.shell).value_or(api::AutoBackupSettings{});
}

CommandResult<void> enable_auto_backup(const App& app, std::uint64_t interval_minutes) {
  auto dek = require_dek(app);
  if (!dek) return std::unexpected(std::move(dek.error()));
  api::AutoBackupSettings settings{.enabled = true, .interval_minutes = interval_minutes};
  // One lock over the save and the start: a switch-off in between would leave the store off
  // and the loop running.
  auto control = scheduler_control(app);
  // Saved before the start, so a failed save returns here without touching the scheduler.
  if (auto saved = save_auto_backup_settings(app.shell, settings); !saved) return saved;
  return start_auto_backup_scheduler(app, control, *dek, settings);
}

CommandResult<void> disable_auto_backup(const App& app) {
  auto control = scheduler_control(app);
  // Stopped before the save, so the loop is already down when the save fails and its error is
  // returned.
  stop_auto_backup_scheduler(app, control);
  // Switching off also resets the interval: a stored {true, 15} becomes {false, 60}, and the 15 is
  // not remembered for the next time.
  return save_auto_backup_settings(app.shell, api::AutoBackupSettings{.enabled = false, .interval_minutes = 60});
}

CommandResult<api::SchedulerStatus> get_scheduler_status(const App& app) { return auto_backup_status(app); }

CommandResult<void> set_tray_configs(const App& app, std::vector<api::TrayConfigItem> configs) {
  app.tray.configs->set(std::move(configs));
  return rebuild_tray_menu(app);
}

CommandResult<void> set_tray_status(const App& app, std::string label) {
  // Wrapped in an optional explicitly, so that "" arrives as a line that is present but empty.
  app.tray.status->set(std::optional<std::string>(std::move(label)));
  return rebuild_tray_menu(app);
}

CommandResult<void> enable_start_at_login(const App& app) {
  if (auto on = app.shell.start_at_login->enable(); !on)
    return std::unexpected(command_error_from_string("Failed to enable start at login: " + on.error()));
  // The switch has already taken effect here, so the command succeeds whatever becomes of the
  // menu.
  rebuild_tray_after_start_at_login_switch(app);
  return {};
}

CommandResult<void> disable_start_at_login(const App& app) {
  if (auto off = app.shell.start_at_login->disable(); !off)
    return std::unexpected(command_error_from_string("Failed to disable start at login: " + off.error()));
  rebuild_tray_after_start_at_login_switch(app);
  return {};
}

CommandResult<bool> is_start_at_login_enabled(const App& app) {
  auto on = app.shell.start_at_login->is_enabled();
  if (!on) return std::unexpected(command_error_from_string("Failed to check start at login: " + on.error()));
  return *on;
}

void register_settings_commands(CommandTable& table) {
  table.add("get_auto_backup_settings", get_auto_backup_settings);
  // The string given to `arg` is the argument's key in the window's call, so it must change
  // together with the page that sends it.
  table.add("enable_auto_backup", enable_auto_backup, arg<std::uint64_t>("interval_minutes"));
  table.add("disable_auto_backup", disable_auto_backup);
  table.add("get_scheduler_status", get_scheduler_status);
  table.add("set_tray_configs", set_tray_configs, arg<std::vector<api::TrayConfigItem>>("configs"));
  table.add("set_tray_status", set_tray_status, arg<std::string>("label"));
  table.add("enable_start_at_login", enable_start_at_login);
  table.add("disable_start_at_login", disable_start_at_login);
  table.add("is_start_at_login_enabled", is_start_at_login_enabled);
}

}  // namespace vm::desktop
