/*
 * Decides when automatic backups run and carries out each run. scheduler_loop reads the watched
 * settings, announces the next time, sleeps in wait_first until cancellation, new settings or the
 * deadline, and on the deadline calls run_backup_cycle, which runs the active configurations in
 * turn on the same thread. SchedulerHandle owns the thread, the settings and the stop source.
 * Settings must be published before the loop starts, and the handle's stop must return before
 * anything the loop borrows may go.
 */
#include "applications/backup/scheduler.h"

#include <array>
#include <limits>
#include <optional>
#include <random>

#include "api_types/date_time.h"
#include "domain/secret.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kSchedulerLog = "vaultmere_core::applications::backup::scheduler";

using api::SchedulerEvent;
using Nanos = std::chrono::nanoseconds;

// The longest span date-time arithmetic holds: a signed 64-bit count of milliseconds.
constexpr std::uint64_t kSpanLimitSeconds = 9'223'372'036'854'775;
// The largest count is 9,223,372,036,854,775,807 ms, so its last 807 ms stand here as nanoseconds.
constexpr std::uint32_t kSpanLimitNanos = 807'000'000;

// The default token can never be stopped, so the events of a cycle are sent whatever happens to
// the loop's own stop; the loop passes its stop for NextBackupAt.
void send(Sender<SchedulerEvent>& events, auto event, std::stop_token stop = {}) {
  events.send(SchedulerEvent{std::move(event)}, std::move(stop));
}

// The interval as nanoseconds, or nothing when it is longer than the clock can wait.
std::optional<Nanos> as_nanos(std::uint64_t seconds, std::uint32_t nanos) {
  // The 64-bit nanosecond count ends at about 9,223,372,036.85 s. Giving up one second, to
  // 9,223,372,035, leaves room for a nanosecond part below one second without overflow.
  constexpr auto max_seconds = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max() / 1'000'000'000) - 1;
  if (seconds > max_seconds) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds)) + Nanos(nanos);
}

// The settings' interval, never below the minimum.
SchedulerConfig effective(SchedulerConfig s, Nanos minimum) {
  // An interval too long for nanoseconds comes back empty and is surely above the minimum, so it
  // stays as it is. With the default minimum, 0 s becomes 60 s and 0 ns; a minimum of 1.5 s would
  // be split into 1 s and 500,000,000 ns.
  auto interval = as_nanos(s.interval_seconds, s.interval_nanos);
  if (interval && *interval < minimum) {
    s.interval_seconds = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(minimum).count());
    s.interval_nanos = static_cast<std::uint32_t>((minimum - std::chrono::seconds(s.interval_seconds)).count());
  }
  return s;
}

// wait_first casts an index of its `ready` array to this type, so the values and that array must
// keep the same order.
enum class Woken { Cancelled, Published, Elapsed };

// Waits for the first of: cancellation, a publication after `seen`, the deadline (none:
// never). Of several that are ready together, a random one wins.
Woken wait_first(const Watch<SchedulerConfig>& settings, std::uint64_t seen, std::stop_token stop,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (deadline) {
    auto now = std::chrono::steady_clock::now();
    // The result of the wait is not used: what ended it is looked up afresh below, since several
    // things may have become ready meanwhile. A deadline already past skips the wait.
    if (*deadline > now) settings.wait_newer_for(seen, stop, *deadline - now);
  } else {
    settings.wait_newer(seen, stop);
  }
  std::array<bool, 3> ready{stop.stop_requested(), settings.current().version > seen,
                            deadline && std::chrono::steady_clock::now() >= *deadline};
  thread_local std::minstd_rand pick(std::random_device{}());
  std::size_t first = pick() % ready.size();
  // Starts at a random place and goes round once. With cancellation and deadline ready and `first`
  // 1, index 1 is not ready and index 2 gives Elapsed; with `first` 0 it is Cancelled.
  for (std::size_t i = 0; i < ready.size(); ++i) {
    std::size_t k = (first + i) % ready.size();
    if (ready[k]) return static_cast<Woken>(k);
  }
  // A spurious end of the wait counts as elapsed only when there was a deadline.
  return deadline ? Woken::Elapsed : Woken::Published;
}

}  // namespace

SchedulerConfig scheduler_config_for_minutes(std::uint64_t interval_minutes) {
  // Compares before multiplying, as the product would wrap: 15 minutes give 900 s, while anything
  // above 307,445,734,561,825,860 minutes gives the largest value.
  std::uint64_t seconds = interval_minutes > std::numeric_limits<std::uint64_t>::max() / 60
                              ? std::numeric_limits<std::uint64_t>::max()
                              : interval_minutes * 60;
  return {.enabled = true, .interval_seconds = seconds, .interval_nanos = 0};
}

std::string next_backup_timestamp(std::chrono::system_clock::time_point now, const SchedulerConfig& s) {
  // The nanoseconds matter only when the seconds are exactly at the limit.
  bool beyond_span = s.interval_seconds > kSpanLimitSeconds ||
                     (s.interval_seconds == kSpanLimitSeconds && s.interval_nanos > kSpanLimitNanos);
  using Instant = std::chrono::sys_time<Nanos>;
  auto text = [](Instant t) { return DateTime::from_time_point(t).to_rfc3339(UtcSuffix::Offset); };
  Instant from = std::chrono::time_point_cast<Nanos>(now);
  if (beyond_span) return text(from + std::chrono::seconds(3600));
  auto interval = as_nanos(s.interval_seconds, s.interval_nanos);
  // Subtracting from the maximum tests for overflow without causing it. Intervals of more than
  // 9,223,372,035 s that are still within the span end here too, as as_nanos gives nothing for
  // them.
  if (!interval || *interval > Instant::max() - from) return text(Instant::max());
  return text(from + *interval);
}

void run_backup_cycle(const CoreServices& services, const SecretKey& dek, const DerivedKeys& derived_keys,
                      Sender<api::SchedulerEvent>& events, const Uuid& device_id, std::string_view physical_device_id,
                      const BackupOptions& backup_options) {
  log::info(kSchedulerLog, "Scheduler: starting backup cycle");
  auto listed =
      services.backup_config_api.list_config_with_storage({.physical_device_id = std::string(physical_device_id)});
  if (!listed) {
    log::warn(kSchedulerLog, "Scheduler: failed to list backup configs: " + listed.error().to_string());
    return;
  }
  std::vector<api::BackupConfigWithRemoteStorage> active;
  for (auto& config : listed->list)
    if (config.is_active) active.push_back(std::move(config));
  if (active.empty()) {
    log::info(kSchedulerLog, "Scheduler: no active backup configs found, skipping cycle");
    return;
  }
  log::info(kSchedulerLog,
            "Scheduler: found " + std::to_string(active.size()) + " active config(s), running backups sequentially");

  // A job reports its failure as text, so the collection case is recognised by comparing with the
  // text this same error would give.
  const std::string collection_running = StorageError::validation(std::string(kCollectionRunning)).to_string();
  for (const auto& config : active) {
    // A stopped cycle starts no further job (the one under way ends as stopped).
    if (backup_options.stop.stop_requested()) break;
    const std::string id = config.config_id.to_string();
    auto resumable = services.backup_job_api.resumable({.backup_config_id = config.config_id});
    // Only a successful answer that names a job skips the configuration; when the check itself
    // fails, the backup is tried all the same.
    if (resumable && resumable->job) {
      log::info(kSchedulerLog, "Scheduler: skipping config " + id + " (backup already in progress)");
      send(events,
           SchedulerEvent::BackupSkipped{config.config_id, std::string(api::scheduler_reason::kBackupInProgress)});
      continue;
    }
    if (!resumable)
      log::warn(kSchedulerLog,
                "Scheduler: failed to check resumable job for " + id + ": " + resumable.error().to_string());

    send(events, SchedulerEvent::BackupStarting{config.config_id, config.display_name});
    // A run of its own does not wait for a collection on the storage: the next cycle comes.
    BackupOptions options = backup_options;
    // Set on a copy, so the caller's options stay as they were for the next configuration.
    options.when_collecting = WhenCollecting::Fail;
    auto progress = start_backup_job(services, dek, derived_keys, device_id, config.config_id, std::move(options));
    bool failed = false;
    bool collecting = false;
    // Reads until the job's channel has no more records. This keeps the jobs one after another,
    // and the outcome is reported once, after the loop, whatever number of records came.
    while (auto record = progress.receive()) {
      if (record->is<api::BackupResult::Completed>()) {
        log::info(kSchedulerLog, "Scheduler: backup completed for config " + id);
      } else if (const auto* f = std::get_if<api::BackupResult::Failed>(&record->value)) {
        if (f->reason == collection_running) {
          collecting = true;
          continue;
        }
        log::warn(kSchedulerLog, "Scheduler: backup failed for config " + id + ": " + f->reason);
        failed = true;
      }
    }
    // Tested before `failed`, so a job stopped by a collection is reported as skipped and not as
    // failed.
    if (collecting) {
      log::info(kSchedulerLog,
                "Scheduler: skipping config " + id + " (a garbage collection is running on its storage)");
      send(events, SchedulerEvent::BackupSkipped{config.config_id, std::string(kCollectionRunning)});
    } else if (failed)
      send(events, SchedulerEvent::BackupFailed{config.config_id, std::string(api::scheduler_reason::kBackupFailed)});
    else
      send(events, SchedulerEvent::BackupCompleted{config.config_id});
  }
  log::info(kSchedulerLog, "Scheduler: backup cycle finished");
}

void scheduler_loop(SchedulerInputs in, std::stop_token stop) {
  log::info(kSchedulerLog, "Auto-backup scheduler started");
  const auto& watch = *in.settings;
  for (;;) {
    // Value and version come from one reading, so settings published after it have a version above
    // `seen` and end the wait below, even if they arrive before the wait begins.
    auto [settings, seen] = watch.current();
    if (!settings.enabled) {
      if (wait_first(watch, seen, stop, std::nullopt) == Woken::Cancelled) {
        log::info(kSchedulerLog, "Scheduler cancelled while disabled");
        break;
      }
      continue;
    }
    // Raised to the minimum before both uses, so that the announced time and the wait are based on
    // the same interval.
    settings = effective(settings, in.minimum_interval);
    send(in.events, SchedulerEvent::NextBackupAt{next_backup_timestamp(std::chrono::system_clock::now(), settings)},
         stop);
    // Measured on the steady clock, so a change of the computer's date does not move the end of
    // the wait. If the interval does not fit the clock, there is no deadline and only new settings
    // or cancellation end the wait.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (auto interval = as_nanos(settings.interval_seconds, settings.interval_nanos)) {
      auto now = std::chrono::steady_clock::now();
      if (*interval < std::chrono::steady_clock::time_point::max() - now)
        deadline = now + std::chrono::ceil<std::chrono::steady_clock::duration>(*interval);
    }
    auto woken = wait_first(watch, seen, stop, deadline);
    if (woken == Woken::Cancelled) {
      log::info(kSchedulerLog, "Scheduler cancelled during sleep");
      break;
    }
    // New settings start a fresh full interval with a new announcement. The second test catches a
    // scheduler switched off just as the deadline passed.
    if (woken == Woken::Published || !watch.current().value.enabled) continue;
    run_backup_cycle(in.services, in.dek, in.derived_keys, in.events, in.device_id, in.physical_device_id,
                     in.backup_options);
  }
  log::info(kSchedulerLog, "Auto-backup scheduler stopped");
  // Every way out of the loop is a break, so the keys are wiped on cancellation in either state.
  secure_wipe(in.dek.data(), in.dek.size());
  for (SecretKey* key : {&in.derived_keys.content_key, &in.derived_keys.metadata_key, &in.derived_keys.index_key})
    secure_wipe(key->data(), key->size());
}

std::unique_ptr<SchedulerHandle> SchedulerHandle::start(SchedulerInputs inputs, SchedulerConfig settings) {
  std::unique_ptr<SchedulerHandle> handle(new SchedulerHandle());
  handle->settings_ = std::make_shared<Watch<SchedulerConfig>>();
  // Published before the thread starts, so the loop's first reading finds these settings and not
  // the defaults.
  handle->settings_->publish(settings);
  inputs.settings = handle->settings_;
  handle->loop_ = std::thread([inputs = std::move(inputs), stop = handle->stop_.get_token()]() mutable {
    scheduler_loop(std::move(inputs), stop);
  });
  return handle;
}

void SchedulerHandle::stop() {
  stop_.request_stop();
  // The joinable test lets stop run more than once, as it does when the destructor follows an
  // explicit call. It must not be called from the loop's own thread, which cannot join itself.
  if (loop_.joinable()) loop_.join();
}

SchedulerHandle::~SchedulerHandle() { stop(); }

}  // namespace vm
