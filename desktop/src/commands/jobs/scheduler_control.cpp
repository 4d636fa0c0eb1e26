#include "commands/jobs/scheduler_control.h"

#include "applications/backup/scheduler.h"
#include "log/log.h"
#include "shell/machine_id.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kSchedulerControlLog = "desktop_lib::commands";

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
  stop_locked(*app.state.scheduler);

  auto machine_id = read_machine_id(*app.shell.machine_id);
  if (!machine_id) return std::unexpected(command_error_from_string(machine_id.error()));

  Channel<api::SchedulerEvent> queue(kSchedulerEventQueueCapacity);
  auto keys = app.state.keys->get();
  if (!keys || !keys->dek.equals(dek.span())) return std::unexpected(CommandError::locked(kSchedulerKeysMissingText));
  auto device_id = app.state.device_id->get();
  if (!device_id) return std::unexpected(CommandError::unregistered(kSchedulerDeviceMissingText));

  SchedulerInputs inputs{.services = *app.state.services,
                         .physical_device_id = std::move(*machine_id),
                         .settings = nullptr,
                         .events = std::move(queue.sender),
                         .dek = dek.clone(),
                         .derived_keys = std::move(keys->derived_keys),
                         .device_id = *device_id,
                         .minimum_interval = app.state.scheduler->minimum_interval()};
  auto handle = SchedulerHandle::start(std::move(inputs), scheduler_config_for_minutes(settings.interval_minutes));
  app.shell.pool->spawn([shell = app.shell, events = std::move(queue.receiver)]() mutable {
    forward_scheduler_events(shell, std::move(events));
  });
  app.state.scheduler->store(std::move(handle));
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

void stop_auto_backup_scheduler_in_background(const App& app) {
  auto handle = app.state.scheduler->take();
  if (!handle) return;
  app.shell.pool->spawn([handle = std::move(handle)]() mutable { stop_handle(std::move(handle)); });
}

void forward_scheduler_events(const Shell& shell, Receiver<api::SchedulerEvent> events) {
  while (auto event = events.receive()) {
    if (auto sent = emit_event(*shell.events, "scheduler-event", *event); !sent) {
      log::error(kSchedulerControlLog, "Failed to emit scheduler event: " + sent.error());
      return;
    }
  }
}

}  // namespace vm::desktop
