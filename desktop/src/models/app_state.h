#pragma once
// The program's shared state: the core service set (read-only after set-up) and the cells
// that change while it runs. Every member is a shared handle, so a copy of AppState refers
// to the same cells; commands copy what they need out and hand copies to the jobs they
// start.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "adapters/api/core_services.h"
#include "api_types/uuid.h"
#include "applications/backup/scheduler.h"
#include "domain/dek.h"
#include "models/cell.h"
#include "models/session_jobs.h"

namespace vm::desktop {

// The unlocked data-encryption key and its sub-keys, which only ever change together.
struct UnlockedKeys {
  SecretKey dek;
  DerivedKeys derived_keys;
  UnlockedKeys clone() const { return {dek.clone(), derived_keys.clone()}; }
};

// The key and its sub-keys in one cell under one lock: a reader never sees a key beside the
// sub-keys of another. Replaced or emptied values are overwritten with zeros.
//
// The window's Lock keeps the key for the jobs and the scheduler but not for the window:
// until the next unlock (set) the window's readers (get, dek, derived_keys, unlocked) find
// it locked, and only `held` hands it out, to what runs without the window.
class KeyCell {
 public:
  void set(SecretKey dek, DerivedKeys derived_keys);
  void clear();
  void lock_for_window();
  // A copy of both; nothing while locked, for the window too.
  std::optional<UnlockedKeys> get() const;
  std::optional<SecretKey> dek() const;
  std::optional<DerivedKeys> derived_keys() const;
  bool unlocked() const;
  // A copy of both whatever the window's Lock says; nothing while locked.
  std::optional<UnlockedKeys> held() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<UnlockedKeys> keys_;
  bool window_locked_ = false;
};

// The running automatic-backup scheduler. Starting and stopping hold `control()` from
// beginning to end, so overlapping starts and stops leave exactly one loop or none.
class SchedulerCell {
 public:
  std::unique_lock<std::mutex> control() { return std::unique_lock(control_); }
  std::unique_ptr<SchedulerHandle> take();
  void store(std::unique_ptr<SchedulerHandle> handle);
  bool running() const;
  // The device the running loop backs up, or nothing when none runs.
  std::optional<Uuid> running_for() const;
  // Stores the loop started for `device_id`; `loop` is what start_number() said before.
  void store(std::unique_ptr<SchedulerHandle> handle, const Uuid& device_id, std::uint64_t loop);
  // The number of the next loop to start: its events carry it, so that a stopped loop's
  // last events can tell nothing about the one after it.
  std::uint64_t start_number();
  // The next run that loop `loop` announced, kept while it is the one running.
  void announced(std::uint64_t loop, std::string next_run);
  std::optional<std::string> next_run() const;
  // Why the last start failed, until the next start or stop.
  void start_failed(std::string why);
  std::optional<std::string> failure() const;
  // The shortest wait of loops started from now on (tests lower the one-minute floor).
  void set_minimum_interval(std::chrono::nanoseconds minimum);
  std::chrono::nanoseconds minimum_interval() const;
  // The longest wait of loops started from now on, whatever interval the person chose: none
  // in the program; a test's walk shortens the runs it waits for.
  void set_interval_cap(std::optional<std::chrono::seconds> cap);
  std::optional<std::chrono::seconds> interval_cap() const;

 private:
  std::mutex control_;
  mutable std::mutex mutex_;
  std::unique_ptr<SchedulerHandle> handle_;
  std::optional<Uuid> device_id_;
  std::uint64_t loops_started_ = 0;
  std::uint64_t running_loop_ = 0;
  std::uint64_t announced_loop_ = 0;
  std::optional<std::string> next_run_;
  std::optional<std::string> failure_;
  std::chrono::nanoseconds minimum_interval_ = std::chrono::minutes(1);
  std::optional<std::chrono::seconds> interval_cap_;
};

// The signed-in account as its sign-in reply named it.
struct Account {
  Uuid user_id;
  std::string name;
  std::string email;
  bool encryption_setup_required = false;
};

struct AppState {
  std::shared_ptr<const CoreServices> services;
  std::shared_ptr<KeyCell> keys = std::make_shared<KeyCell>();
  // This computer's device record at the service.
  std::shared_ptr<Cell<std::optional<Uuid>>> device_id = std::make_shared<Cell<std::optional<Uuid>>>();
  // The signed-in account (from the sign-in reply); the biometric copy of the key is bound to it.
  std::shared_ptr<Cell<std::optional<Uuid>>> user_id = std::make_shared<Cell<std::optional<Uuid>>>();
  std::shared_ptr<Cell<std::optional<Account>>> account = std::make_shared<Cell<std::optional<Account>>>();
  std::shared_ptr<SchedulerCell> scheduler = std::make_shared<SchedulerCell>();
  std::shared_ptr<SessionJobs> jobs = std::make_shared<SessionJobs>();
};

}  // namespace vm::desktop
