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

#include "adapters/api/core_services.h"
#include "api_types/uuid.h"
#include "applications/backup/scheduler.h"
#include "domain/dek.h"
#include "models/cell.h"

namespace vm::desktop {

// The unlocked data-encryption key and its sub-keys, which only ever change together.
struct UnlockedKeys {
  SecretKey dek;
  DerivedKeys derived_keys;
  UnlockedKeys clone() const { return {dek.clone(), derived_keys.clone()}; }
};

// The key and its sub-keys in one cell under one lock: a reader never sees a key beside the
// sub-keys of another. Replaced or emptied values are overwritten with zeros.
class KeyCell {
 public:
  void set(SecretKey dek, DerivedKeys derived_keys);
  void clear();
  // A copy of both; nothing while locked.
  std::optional<UnlockedKeys> get() const;
  std::optional<SecretKey> dek() const;
  std::optional<DerivedKeys> derived_keys() const;
  bool unlocked() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<UnlockedKeys> keys_;
};

// The running automatic-backup scheduler. Starting and stopping hold `control()` from
// beginning to end, so overlapping starts and stops leave exactly one loop or none.
class SchedulerCell {
 public:
  std::unique_lock<std::mutex> control() { return std::unique_lock(control_); }
  std::unique_ptr<SchedulerHandle> take();
  void store(std::unique_ptr<SchedulerHandle> handle);
  bool running() const;
  // The shortest wait of loops started from now on (tests lower the one-minute floor).
  void set_minimum_interval(std::chrono::nanoseconds minimum);
  std::chrono::nanoseconds minimum_interval() const;

 private:
  std::mutex control_;
  mutable std::mutex mutex_;
  std::unique_ptr<SchedulerHandle> handle_;
  std::chrono::nanoseconds minimum_interval_ = std::chrono::minutes(1);
};

struct AppState {
  std::shared_ptr<const CoreServices> services;
  std::shared_ptr<KeyCell> keys = std::make_shared<KeyCell>();
  // This computer's device record at the service.
  std::shared_ptr<Cell<std::optional<Uuid>>> device_id = std::make_shared<Cell<std::optional<Uuid>>>();
  // The signed-in account (from the sign-in reply); the biometric copy of the key is bound to it.
  std::shared_ptr<Cell<std::optional<Uuid>>> user_id = std::make_shared<Cell<std::optional<Uuid>>>();
  std::shared_ptr<SchedulerCell> scheduler = std::make_shared<SchedulerCell>();
};

}  // namespace vm::desktop
