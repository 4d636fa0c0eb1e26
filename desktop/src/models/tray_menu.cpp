/*
 * Builds the tray menu from the shared cells and carries out what its items ask for. A click
 * arrives as an item id: showing the window and quitting happen at once, while the backup pass and
 * the start-at-login switch go to the pool. The pass sends its events through a queue that a
 * second pool task forwards to the window. Changes to the menu are made by building it anew and
 * setting it whole.
 */
#include "models/tray_menu.h"

#include "applications/backup/scheduler.h"
#include "log/log.h"
#include "models/visible_name.h"
#include "shell/machine_id.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kTrayMenuLog = "desktop_lib";

TrayMenuItem item(std::string_view id, std::string text, bool enabled = true) {
  return {TrayMenuItem::Kind::Item, std::string(id), std::move(text), enabled, false};
}
TrayMenuItem separator() { return {TrayMenuItem::Kind::Separator, {}, {}, true, false}; }

// A failed query counts as off, so the menu can still be built.
bool start_at_login_on(const Shell& shell) {
  auto on = shell.start_at_login->is_enabled();
  return on && *on;
}

}  // namespace

TrayMenu build_tray_menu(const std::vector<api::TrayConfigItem>& configs, const std::optional<std::string>& status,
                         bool start_at_login) {
  TrayMenu menu;
  if (status) {
    menu.push_back(item(tray_item::kStatus, *status, false));
    menu.push_back(separator());
  }
  // The id is the configuration's UUID as text; a click hands it back and on_tray_menu_event
  // parses it. The fixed ids are not UUIDs, so the two kinds cannot be confused.
  for (const auto& config : configs) menu.push_back(item(config.id.to_string(), visible_name(config.name)));
  if (!configs.empty()) menu.push_back(separator());
  menu.push_back(item(tray_item::kBackupNow, "Backup Now"));
  menu.push_back(item(tray_item::kOpen, "Open Vaultmere"));
  menu.push_back(separator());
  menu.push_back(
      {TrayMenuItem::Kind::Check, std::string(tray_item::kToggleStartAtLogin), "Start at Login", true, start_at_login});
  menu.push_back(separator());
  menu.push_back(item(tray_item::kQuit, "Quit"));
  return menu;
}

CommandResult<void> rebuild_tray_menu(const App& app) {
  std::lock_guard rebuild(*app.tray.rebuild);
  auto menu = build_tray_menu(app.tray.configs->get(), app.tray.status->get(), start_at_login_on(app.shell));
  // Before the icon is stored there is nothing to set, and the rebuild counts as a success.
  if (auto icon = app.tray.tray->get()) {
    if (auto set = icon->set_menu(menu); !set) return std::unexpected(command_error_from_string(set.error()));
  }
  return {};
}

std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(const std::shared_ptr<const App>& app) {
  auto menu = build_tray_menu({}, std::nullopt, start_at_login_on(app->shell));
  // A shared pointer in the callback would keep the App alive for as long as the callback exists.
  // With the weak one, clicks after its end do nothing.
  std::weak_ptr<const App> weak = app;
  return app->shell.tray->create_icon(menu, [weak](std::string_view id) {
    if (auto live = weak.lock()) on_tray_menu_event(*live, id);
  });
}

void show_main_window(const App& app) {
  if (!app.shell.window) return;
  (void)app.shell.window->show();
  (void)app.shell.window->focus();
}

void on_tray_menu_event(const App& app, std::string_view id) {
  if (id == tray_item::kToggleStartAtLogin) {
    // The task takes its own copy of app, because the reference may be gone by the time it runs;
    // the copy shares the same cells.
    app.shell.pool->spawn([app] { tray_toggle_start_at_login(app); });
  } else if (id == tray_item::kBackupNow) {
    app.shell.pool->spawn([app] { tray_backup_now(app); });
  } else if (id == tray_item::kOpen) {
    show_main_window(app);
  } else if (id == tray_item::kQuit) {
    app.shell.lifecycle->exit(0);
  } else if (auto config_id = Uuid::parse_hyphenated(id)) {
    (void)emit_event(*app.shell.events, "navigate-to-config", api::NavigateToConfigPayload{*config_id});
    show_main_window(app);
  }
}

void tray_backup_now(const App& app) {
  // The window's Lock keeps the key for this: the tray shows nothing of it.
  auto keys = app.state.keys->held();
  auto device_id = app.state.device_id->get();
  if (!keys || !device_id) {
    log::warn(kTrayMenuLog, "Tray: backup-now skipped \u2014 encryption not unlocked");
    return;
  }
  // Without a machine id it returns before the queue and the forwarding task exist, so nothing is
  // left to undo.
  auto machine_id = read_machine_id(*app.shell.machine_id);
  if (!machine_id) return;
  Channel<api::SchedulerEvent> queue(kSchedulerEventQueueCapacity);
  // The forwarder starts before the pass, so events are read while the pass runs rather than
  // piling up in the bounded queue.
  app.shell.pool->spawn([shell = app.shell, events = std::move(queue.receiver)]() mutable {
    forward_tray_scheduler_events(shell, std::move(events));
  });
  {
    // The sender is moved into this block so that it is gone when the pass is over; the forwarder
    // loops until the queue closes. Locals are destroyed in reverse order, so the session entry
    // ends before the sender does.
    auto sender = std::move(queue.sender);
    // The pass ends with the session, its job recorded at the service as stopped.
    auto pass = app.state.jobs->begin_other();
    run_backup_cycle(*app.state.services, keys->dek, keys->derived_keys, sender, *device_id, *machine_id,
                     BackupOptions{.stop = pass.stop_token()});
  }
}

void forward_tray_scheduler_events(const Shell& shell, Receiver<api::SchedulerEvent> events) {
  while (auto event = events.receive()) (void)emit_event(*shell.events, "scheduler-event", *event);
}

void tray_toggle_start_at_login(const App& app) {
  auto on = app.shell.start_at_login->is_enabled();
  if (on && *on)
    (void)app.shell.start_at_login->disable();
  else
    (void)app.shell.start_at_login->enable();
  // The rebuild asks for the state again instead of assuming the switch worked, so after a failed
  // switch the check mark still shows what is_enabled reports.
  rebuild_tray_after_start_at_login_switch(app);
}

void rebuild_tray_after_start_at_login_switch(const App& app) {
  if (auto rebuilt = rebuild_tray_menu(app); !rebuilt)
    log::error(kTrayMenuLog, "Tray: failed to rebuild after autostart toggle: " + rebuilt.error().message());
}

void on_close_requested(const App& app) {
  auto icon = app.tray.tray->get();
  // An icon alone is not enough: without a connected host nobody sees it, and a hidden window
  // could not be reached again.
  if (icon && icon->host_connected()) {
    if (app.shell.window) (void)app.shell.window->hide();
    return;
  }
  app.shell.lifecycle->exit(0);
}

}  // namespace vm::desktop
