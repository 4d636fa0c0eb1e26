/*
 * Runs the automatic-backup loop's life under one control lock: stop the old loop, gather the
 * machine id, keys and device id, start the new one, and store its handle in the scheduler cell.
 * The cell is the shared state: it holds the handle, the loop's number, its announced next run and
 * the last refusal, and auto_backup_status reads it back. A pool task carries the loop's events to
 * the window and notes each announced run in the cell on the way. Functions that take a lock
 * argument do not lock again; the others take the lock themselves.
 */
#include "commands/jobs/scheduler_control.h"

#include "api_types/session.h"
#include "applications/backup/scheduler.h"
#include "commands/jobs/auto_backup_settings.h"
#include "log/log.h"
#include "shell/machine_id.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kSchedulerControlLog = "desktop_lib::commands";

// Owns the handle, so the loop's object is destroyed on return, after its stop; with no handle
// nothing is stopped or logged.
void stop_handle(std::unique_ptr<SchedulerHandle> handle) {
  if (!handle) return;
  handle->stop();
  log::info(kSchedulerControlLog, "Auto-backup scheduler stopped");
}

void stop_locked(SchedulerCell& cell) { stop_handle(cell.take()); }

}  // namespace

std::unique_lock<std::mutex> scheduler_control(const App& app) { return app.state.scheduler->control(); }

CommandResult<void> start_auto_backup_scheduler(const App& app, const SecretKey& dek,
                                                const api::AutoBackupSettings& settings) {
  auto control = scheduler_control(app);
  return start_auto_backup_scheduler(app, control, dek, settings);
}

CommandResult<void> start_auto_backup_scheduler(const App& app, const std::unique_lock<std::mutex>&,
                                                const SecretKey& dek, const api::AutoBackupSettings& settings) {
  // Comes before the checks, so a refused start leaves no loop running, not even the earlier one.
  stop_locked(*app.state.scheduler);
  // Each refusal after the stop goes through here: its text is kept in the cell, where
  // auto_backup_status finds it as the reason, before the error is moved out to the caller.
  auto refused = [&](CommandError error) {
    app.state.scheduler->start_failed(error.message());
    return std::unexpected(std::move(error));
  };

  auto machine_id = read_machine_id(*app.shell.machine_id);
  if (!machine_id) return refused(command_error_from_string(machine_id.error()));

  Channel<api::SchedulerEvent> queue(kSchedulerEventQueueCapacity);
  // The window's Lock keeps the key for the loop.
  auto keys = app.state.keys->held();
  // The caller's `dek` was read earlier, and the window may have been locked or unlocked with
  // another key since. The derived keys taken from `keys` belong to the key held now, so the two
  // must be equal before they go to the loop together.
  if (!keys || !keys->dek.equals(dek.span())) return refused(CommandError::locked(kSchedulerKeysMissingText));
  auto device_id = app.state.device_id->get();
  if (!device_id) return refused(CommandError::unregistered(kSchedulerDeviceMissingText));

  // The session's end stops a cycle's job; a stop of the loop alone lets it finish.
  BackupOptions jobs{.stop = app.state.jobs->stop_token()};
  SchedulerInputs inputs{.services = *app.state.services,
                         .physical_device_id = std::move(*machine_id),
                         .settings = nullptr,
                         .events = std::move(queue.sender),
                         .dek = dek.clone(),
                         .derived_keys = std::move(keys->derived_keys),
                         .device_id = *device_id,
                         .backup_options = std::move(jobs),
                         .minimum_interval = app.state.scheduler->minimum_interval()};
  // The same number goes with each announcement and with the stored handle, so an announced run
  // can be matched to its loop even when it arrives before the handle is stored.
  const std::uint64_t loop = app.state.scheduler->start_number();
  SchedulerConfig config = scheduler_config_for_minutes(settings.interval_minutes);
  // The cap only ever shortens the interval: with a cap of 30 seconds, 3600 becomes 30 and 20
  // stays 20.
  if (auto cap = app.state.scheduler->interval_cap();
      cap && config.interval_seconds > static_cast<std::uint64_t>(cap->count()))
    config.interval_seconds = static_cast<std::uint64_t>(cap->count());
  auto handle = SchedulerHandle::start(std::move(inputs), config);
  // The task outlives this call, so it holds copies of the shell and the cell pointer instead of a
  // reference to `app`. It ends when the loop's event queue closes or an emit fails.
  app.shell.pool->spawn(
      [shell = app.shell, cell = app.state.scheduler, loop, events = std::move(queue.receiver)]() mutable {
        forward_scheduler_events(shell, std::move(events), [&](const api::SchedulerEvent& event) {
          if (const auto* next = std::get_if<api::SchedulerEvent::NextBackupAt>(&event.value))
            cell->announced(loop, next->timestamp);
        });
      });
  app.state.scheduler->store(std::move(handle), *device_id, loop);
  log::info(kSchedulerControlLog,
            "Auto-backup scheduler started (interval: " + std::to_string(settings.interval_minutes) + " min)");
  return {};
}

void stop_auto_backup_scheduler(const App& app) {
  auto control = scheduler_control(app);
  stop_locked(*app.state.scheduler);
}

void stop_auto_backup_scheduler(const App& app, const std::unique_lock<std::mutex>&) {
  stop_locked(*app.state.scheduler);
}

void start_auto_backup_if_ready(const App& app) {
  // Taken before the setting is read, so a command that saves the setting under the same lock
  // cannot change it between this read and the start.
  auto control = scheduler_control(app);
  auto settings = load_auto_backup_settings(app.shell);
  if (!settings || !settings->enabled) return;
  auto keys = app.state.keys->held();
  auto device_id = app.state.device_id->get();
  // What is still missing shows in the scheduler's status; the step that brings it starts it.
  if (!keys || !device_id) return;
  // `device_id` has a value by now, so this is true only for a loop of this very device; a loop of
  // another device is stopped and replaced by the start below.
  if (app.state.scheduler->running_for() == device_id) return;
  // The overload that takes the held lock is needed here: the other would lock the same mutex
  // again on this thread and never return.
  if (auto started = start_auto_backup_scheduler(app, control, keys->dek, *settings); !started)
    log::warn(kSchedulerControlLog, "Failed to auto-start backup scheduler: " + started.error().message());
}

api::SchedulerStatus auto_backup_status(const App& app) {
  // A status asked for during a start or stop waits until that has finished, so it does not see a
  // half-done change.
  auto control = scheduler_control(app);
  auto settings = load_auto_backup_settings(app.shell).value_or(api::AutoBackupSettings{});
  api::SchedulerStatus status{.enabled = settings.enabled, .interval_minutes = settings.interval_minutes};
  const SchedulerCell& cell = *app.state.scheduler;
  if (cell.running()) {
    status.running = true;
    status.next_backup_at = cell.next_run();
    return status;
  }
  // The first matching reason wins. With the setting on, a recorded refusal is shown even when the
  // user is also signed out; the missing device is what remains when nothing else applies.
  if (!settings.enabled)
    status.reason = std::string(api::scheduler_status::kSwitchedOff);
  else if (auto failed = cell.failure())
    status.reason = std::move(*failed);
  else if (app.state.services->user_api.connection().tokens()->empty())
    status.reason = std::string(api::scheduler_status::kSignedOut);
  else if (!app.state.keys->held())
    status.reason = std::string(api::scheduler_status::kLocked);
  else
    status.reason = std::string(api::scheduler_status::kNoDevice);
  return status;
}

void forward_scheduler_events(const Shell& shell, Receiver<api::SchedulerEvent> events,
                              const std::function<void(const api::SchedulerEvent&)>& seen) {
  while (auto event = events.receive()) {
    // Looked at before the emit, so the cell learns the next run even from the event whose emit
    // fails.
    if (seen) seen(*event);
    if (auto sent = emit_event(*shell.events, "scheduler-event", *event); !sent) {
      log::error(kSchedulerControlLog, "Failed to emit scheduler event: " + sent.error());
      return;
    }
  }
}

}  // namespace vm::desktop
