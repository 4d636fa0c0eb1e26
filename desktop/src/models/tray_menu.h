#pragma once
// The tray's menu and what its items do. The menu shows, in order: the status line
// (disabled) and a separator when there is one (an empty line included); one entry per
// configuration and a separator when there are any; "Backup Now", "Open Vaultmere", a
// separator, the check item "Start at Login", a separator, "Quit".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/scheduler.h"
#include "api_types/tray.h"
#include "errors/error.h"
#include "models/app.h"
#include "runtime/channel.h"

namespace vm::desktop {

namespace tray_item {
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kBackupNow = "backup-now";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kToggleStartAtLogin = "toggle-start-at-login";
inline constexpr std::string_view kQuit = "quit";
}  // namespace tray_item

TrayMenu build_tray_menu(const std::vector<api::TrayConfigItem>& configs, const std::optional<std::string>& status,
                         bool start_at_login);

// The menu from the stored entries, status line and start-at-login state (off when it
// cannot be told), set on the icon. One rebuild at a time, so the menu set last shows the
// latest values. A failure to set it is internal with the tray's text ("Command failed").
CommandResult<void> rebuild_tray_menu(const App& app);

// The icon with the first menu (no entries, no status line), its clicks going to
// on_tray_menu_event while `app` lives. The tray's error text on failure.
std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(const std::shared_ptr<const App>& app);

// A click, on the main thread. "backup-now" and "toggle-start-at-login" start a task and
// return; "open" shows the window; "quit" ends the program with 0; a configuration's id
// emits "navigate-to-config" {"config_id"} and shows the window; anything else is ignored.
void on_tray_menu_event(const App& app, std::string_view id);

// One backup pass over this computer's active configurations with copies of the keys (wiped
// afterwards), its events forwarded as "scheduler-event". Without the key, the sub-keys or
// the device id: only the warning "Tray: backup-now skipped — encryption not unlocked".
// Without a machine id: nothing.
void tray_backup_now(const App& app);

// Emits each event as "scheduler-event" until the queue closes; failed emits are skipped.
void forward_tray_scheduler_events(const Shell& shell, Receiver<api::SchedulerEvent> events);

// Switches start at login over (on when its state cannot be told) and rebuilds the menu.
void tray_toggle_start_at_login(const App& app);

// The rebuild after start at login was switched, so the check mark follows; a failure is
// only logged ("Tray: failed to rebuild after autostart toggle: {}").
void rebuild_tray_after_start_at_login_switch(const App& app);

// Shows the main window and gives it the focus; failures are ignored.
void show_main_window(const App& app);

// A request to close the main window: hidden while a tray host shows the icon (it comes back
// through "Open Vaultmere"); without one the program ends with 0, since nothing could bring
// the window back.
void on_close_requested(const App& app);

}  // namespace vm::desktop
