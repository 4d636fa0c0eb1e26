#pragma once
// Starting and stopping the automatic-backup loop, and carrying its events to the window
// as "scheduler-event". At most one loop runs: a start first stops the running one, and
// starts and stops never overlap.
#include <functional>
#include <mutex>

#include "api_types/auto_backup.h"
#include "api_types/scheduler.h"
#include "api_types/session.h"
#include "domain/secret_key.h"
#include "errors/error.h"
#include "models/app.h"
#include "runtime/channel.h"

namespace vm::desktop {

// The scheduler's control lock. A command that saves the automatic-backup setting holds it
// from the save through the start or stop that follows, so that the stored setting and the
// running loop always agree; the functions below that take `held` expect it held.
[[nodiscard]] std::unique_lock<std::mutex> scheduler_control(const App& app);

// Stops the running loop (waiting for a cycle in progress), then starts one with `dek`,
// the sub-keys and device id of the state and `settings.interval_minutes` (at least one
// minute between cycles). Refusals, after the stop: the machine id's error text;
// "Derived keys not available for scheduler." (also when the unlocked key is no longer
// `dek`); "Device not registered for scheduler.". Logs "Auto-backup scheduler started
// (interval: {} min)".
CommandResult<void> start_auto_backup_scheduler(const App& app, const SecretKey& dek,
                                                const api::AutoBackupSettings& settings);
CommandResult<void> start_auto_backup_scheduler(const App& app, const std::unique_lock<std::mutex>& held,
                                                const SecretKey& dek, const api::AutoBackupSettings& settings);

// Stops the running loop, if any, and waits until it has ended ("Auto-backup scheduler
// stopped"). Never fails.
void stop_auto_backup_scheduler(const App& app);
void stop_auto_backup_scheduler(const App& app, const std::unique_lock<std::mutex>& held);

// Automatic backup follows the session: the loop starts as soon as the setting is on, the key
// is unlocked and this computer's device is known, whichever of them comes last (an unlock,
// the device's registration or selection). A loop that runs for this device goes on as it
// is, its next run kept.
void start_auto_backup_if_ready(const App& app);

// What the loop is doing, read from the loop and not from its setting: running and its next
// announced run, or why none runs (switched off, the last start's refusal, signed out,
// locked, no device).
api::SchedulerStatus auto_backup_status(const App& app);

// Emits each event as "scheduler-event" until the queue closes, after `seen` has looked at
// it; the first failed emit is logged ("Failed to emit scheduler event: {}") and ends the
// forwarding.
void forward_scheduler_events(const Shell& shell, Receiver<api::SchedulerEvent> events,
                              const std::function<void(const api::SchedulerEvent&)>& seen = {});

}  // namespace vm::desktop
