#pragma once
// Automatic backup. The scheduler loop announces the next run time (NextBackupAt), waits
// for the interval and runs one backup cycle, again and again until it is cancelled; the
// first cycle runs one full interval after the start. A cycle (also the tray's "Backup
// Now") backs up the active configurations of this computer one after another, skipping
// those with an unfinished job at the service (and, after BackupStarting, those whose
// storage a collection elsewhere holds), and reports each as a SchedulerEvent
// (api_types/scheduler.h). Jobs started here emit no backup-progress events: the cycle
// reads their records itself.
//
// Cancelling the loop ends a wait at once; a cycle that is running goes on to its end, and
// stopping waits for it. The loop and the cycles take no lock and hold their own copies of
// the keys, wiped when the loop ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "adapters/api/core_services.h"
#include "api_types/scheduler.h"
#include "applications/backup/backup_job.h"
#include "domain/dek.h"
#include "runtime/channel.h"
#include "runtime/watch.h"

namespace vm {

inline constexpr std::size_t kSchedulerEventQueueCapacity = 32;

struct SchedulerConfig {
  bool enabled = false;
  std::uint64_t interval_seconds = 0;
  std::uint32_t interval_nanos = 0;
  bool operator==(const SchedulerConfig&) const = default;
};

// The settings of a scheduler switched on with the user's interval: minutes × 60 s,
// saturating. The loop's minimum (SchedulerInputs) keeps 0 from running cycles back to back.
SchedulerConfig scheduler_config_for_minutes(std::uint64_t interval_minutes);

struct SchedulerInputs {
  CoreServices services;
  std::string physical_device_id;
  std::shared_ptr<const Watch<SchedulerConfig>> settings;
  Sender<api::SchedulerEvent> events;
  SecretKey dek;
  DerivedKeys derived_keys;
  Uuid device_id;
  // Of every job of the loop's cycles; its stop (unlike the loop's own) ends a cycle's job.
  BackupOptions backup_options = {};
  // Waits are never shorter than this, whatever the settings say (so a zero interval
  // cannot run cycles back to back). Tests lower it.
  std::chrono::nanoseconds minimum_interval = std::chrono::minutes(1);
};

// Runs until `stop` is requested; see the header comment.
void scheduler_loop(SchedulerInputs inputs, std::stop_token stop);

// One pass over the active configurations of the computer `physical_device_id`; never
// fails as a whole. Sends wait for room in `events`; a closed queue drops them.
void run_backup_cycle(const CoreServices& services, const SecretKey& dek, const DerivedKeys& derived_keys,
                      Sender<api::SchedulerEvent>& events, const Uuid& device_id, std::string_view physical_device_id,
                      const BackupOptions& backup_options = {});

// A running scheduler loop on a thread of its own: the writing end of its settings, its
// cancellation and its thread. Dropping the handle stops the loop.
class SchedulerHandle {
 public:
  // Publishes `settings` once and starts the loop; `inputs.settings` is replaced.
  static std::unique_ptr<SchedulerHandle> start(SchedulerInputs inputs, SchedulerConfig settings);
  ~SchedulerHandle();
  SchedulerHandle(const SchedulerHandle&) = delete;
  SchedulerHandle& operator=(const SchedulerHandle&) = delete;

  // Cancels the loop and waits until it has ended (after a running cycle has finished).
  void stop();

 private:
  SchedulerHandle() = default;
  std::shared_ptr<Watch<SchedulerConfig>> settings_;
  std::stop_source stop_;
  std::thread loop_;
};

// The text of NextBackupAt for `interval` from `now`: RFC 3339 with "+00:00". An interval
// beyond what date-time arithmetic holds announces 3,600 s; a time past what the text can
// carry announces the latest one it can.
std::string next_backup_timestamp(std::chrono::system_clock::time_point now, const SchedulerConfig& settings);

}  // namespace vm
