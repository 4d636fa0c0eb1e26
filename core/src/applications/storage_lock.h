#pragma once
// Locks kept on a storage itself, so that backups and collections of other processes and of
// other computers of the account stay out of each other's way; the job coordinator
// (job_coordination.h) only reaches this process. A collection that deleted chunk objects
// while a backup elsewhere found them present and registered them would lose data that the
// backup reports as safe.
//
// A lock is one small object "{user_id}/locks/{name}" written through the storage port (so
// every kind holds it): a random name, its kind and the time its writer's clock showed (the
// api_types/storage_lock.h record). A backup holds a shared lock, a collection an exclusive
// one.
//  - Every holder writes its own lock first and then looks for conflicting live ones, so two
//    that start at once both see each other.
//  - A collection conflicts with any other live lock: it removes its own and fails. A
//    backup conflicts only with an exclusive lock: it waits until that one is gone or stale
//    (or fails at once when asked to, for scheduled runs).
//  - A lock's age is read on one clock, the storage's: the storage's time of its last write
//    against the storage's time of the looker's own lock, written just before it looks. The
//    time written inside a lock is another computer's clock and judges nothing, so clocks
//    hours apart, or a lock dated ahead, change nothing. A lock whose age reaches
//    `stale_after` is stale (its holder was killed) and conflicts with nothing; a collection
//    removes the stale entries it meets. A backup that waits also counts how long it has
//    itself seen a lock unchanged, so that a wait ends after the stale age whatever the
//    storage's dates say.
//  - While held, a lock is rewritten every `refresh_every`. A holder whose lock went
//    unrewritten for the stale age less one refresh interval (on this computer's clock that
//    counts suspend) has lost it for good, before anyone else can take it for stale.
//  - Dropping the lock removes its object.
// Anything in the locks folder that cannot be read as a lock record (any type, size or
// content) is a live lock of unknown kind until it is stale: it keeps collections out and
// lets backups run, the side on which nothing is deleted. Nothing there is followed.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api_types/storage_lock.h"
#include "api_types/uuid.h"
#include "base/bytes.h"
#include "base/result.h"
#include "ports/storage.h"
#include "runtime/boot_clock.h"

namespace vm {

struct StorageLockSettings {
  std::chrono::milliseconds stale_after = std::chrono::minutes(30);
  std::chrono::milliseconds refresh_every = std::chrono::minutes(5);
  // How often a backup that waits for a collection looks again.
  std::chrono::milliseconds wait_poll = std::chrono::seconds(15);
  // This computer's clock: the time written into locks (which judges nothing) and the one
  // a waiting backup shows a lock's last renewal on. Empty: the system clock. Tests move it.
  std::function<std::chrono::system_clock::time_point()> clock;
  // This computer's elapsed time, counting suspend, on which a holder measures how long its
  // own lock went unrenewed. Empty: BootClock. Tests move it.
  std::function<BootClock::time_point()> elapsed;

  std::chrono::system_clock::time_point now() const { return clock ? clock() : std::chrono::system_clock::now(); }
  BootClock::time_point elapsed_now() const { return elapsed ? elapsed() : BootClock::now(); }
  // How long a holder's own lock may go unrenewed before the holder counts it as lost.
  std::chrono::nanoseconds keep_limit() const { return stale_after - refresh_every; }
};

// "{user_id}/locks/".
std::string storage_lock_prefix(const Uuid& user_id);
// Whether `key` names a lock object (a "locks" folder below the user's): never a chunk.
bool is_storage_lock_key(std::string_view key);

// Validation "Another backup or garbage collection is using this storage. The garbage
// collection did not start; try again later."
inline constexpr std::string_view kStorageBusyForCollection =
    "Another backup or garbage collection is using this storage. The garbage collection did not start; try again "
    "later.";
// Validation "A garbage collection is running on this storage": a backup that was told not
// to wait met one.
inline constexpr std::string_view kCollectionRunning = "A garbage collection is running on this storage";
// The text of a backup that lost its lock; {error} says how.
std::string lock_not_kept_message(std::string_view error);

// One entry of the locks folder other than the looker's own, as a look found it.
struct ForeignLock {
  std::string key;
  std::optional<api::StorageLockKind> kind;  // nothing: it cannot be read as a lock record
  bool live = true;
  // When it was last written, on this computer's clock: its age on the storage's clock
  // taken from now.
  std::chrono::system_clock::time_point renewed_at;
  std::chrono::system_clock::time_point storage_time;  // the storage's own
};

struct LockLook {
  // The storage's time of the looker's own lock.
  std::chrono::system_clock::time_point own_storage_time;
  std::vector<ForeignLock> others;
};

// One look at the locks folder by the holder of `own_key`, whose lock was written just
// before: every other entry with its age against that lock's, the lock records among them
// read (only small plain objects; a get that fails on the network fails the look). A lock
// removed between the listing and its reading is left out. Internal when the storage does
// not list the looker's own lock.
StorageResult<LockLook> look_at_locks(const StoragePort& storage, const Uuid& user_id, std::string_view own_key,
                                      const StorageLockSettings& settings);

enum class WhenCollecting { Wait, Fail };

// Told, while a backup waits, when the collection's lock it waits for was last renewed, on
// this computer's clock (the latest of them when there are several).
using LockWaitReport = std::function<void(std::chrono::system_clock::time_point renewed_at)>;

class StorageLock {
 public:
  // Stops the refresher and removes the lock object.
  ~StorageLock();
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;

  const std::string& key() const { return key_; }
  api::StorageLockKind kind() const { return kind_; }
  // False once the lock is lost: it went unrenewed for the keep limit (others may take it
  // for stale soon), or a look found it removed or changed. Lost stays lost.
  bool held() const;
  // Whether the holder may still rely on its lock: nothing, or Internal
  // lock_not_kept_message once it is lost. When a renewal is overdue (a sleep or an outage
  // came between) the lock object is looked at first: one found removed or changed is lost,
  // one that cannot be looked at is that error (nothing found present may be relied on
  // then), and then it is renewed.
  StorageResult<void> check_kept();
  // The storage's time of this lock as the last look saw it.
  std::optional<std::chrono::system_clock::time_point> storage_time() const;
  // Rewrites the lock now (a waiter does before each look).
  StorageResult<void> renew_now();

  // Writes the lock and starts its refresher. Nothing is looked at.
  static StorageResult<std::unique_ptr<StorageLock>> write(std::shared_ptr<const StoragePort> storage,
                                                           const Uuid& user_id, api::StorageLockKind kind,
                                                           StorageLockSettings settings);

 private:
  friend StorageResult<std::unique_ptr<StorageLock>> acquire_collection_lock(std::shared_ptr<const StoragePort>,
                                                                             const Uuid&, const StorageLockSettings&);
  friend StorageResult<std::unique_ptr<StorageLock>> acquire_backup_lock(std::shared_ptr<const StoragePort>,
                                                                         const Uuid&, const StorageLockSettings&,
                                                                         WhenCollecting, std::stop_token,
                                                                         const LockWaitReport&);

  StorageLock(std::shared_ptr<const StoragePort> storage, std::string key, std::string name, api::StorageLockKind kind,
              StorageLockSettings settings);
  // Writes the lock's record; the time it began counts as the lock's last renewal.
  StorageResult<void> put_record();
  // Looks whether the object is still the one last written; lost when it is not.
  StorageResult<void> verify_own();
  StorageResult<void> renew(bool verify);
  // Under mutex_: marks the lock lost once the keep limit has passed; whether it is.
  bool lost_by(BootClock::time_point now) const;
  void lose(std::string why) const;
  StorageError lost_error() const;
  bool overdue(BootClock::time_point now) const;
  void note_storage_time(std::chrono::system_clock::time_point at);
  void refresh_until(std::stop_token stop);

  std::shared_ptr<const StoragePort> storage_;
  std::string key_;
  std::string name_;
  api::StorageLockKind kind_;
  StorageLockSettings settings_;
  std::mutex renew_mutex_;  // one renewal at a time: the refresher's, a waiter's or a check's
  mutable std::mutex mutex_;
  BootClock::time_point renewed_;  // when the last successful write began
  Bytes written_;                  // what it wrote
  mutable bool lost_ = false;
  mutable std::string lost_why_;
  std::string last_failure_;                   // of the last renewal that failed
  std::optional<BootClock::time_point> seen_;  // renewed_ when a check last looked at the object
  std::optional<std::chrono::system_clock::time_point> storage_time_;
  std::jthread refresher_;
};

// A collection's exclusive lock on the storage: nothing when another holder's live lock is
// there once its own was written (Validation kStorageBusyForCollection; its own is removed
// again). Stale entries of others are removed on the way.
StorageResult<std::unique_ptr<StorageLock>> acquire_collection_lock(std::shared_ptr<const StoragePort> storage,
                                                                    const Uuid& user_id,
                                                                    const StorageLockSettings& settings = {});

// A backup's shared lock. While another holder's live exclusive lock is there it waits,
// with its own lock written (so that no further collection starts meanwhile), renewing its
// lock and looking again every `wait_poll`; every look that still finds one is reported to
// `on_wait`. A lock it has seen unchanged for the stale age no longer counts. Fail returns
// Validation kCollectionRunning instead of waiting. `stop` ends the wait with Internal
// "Backup cancelled before it started". On every failure its own lock is removed.
StorageResult<std::unique_ptr<StorageLock>> acquire_backup_lock(
    std::shared_ptr<const StoragePort> storage, const Uuid& user_id, const StorageLockSettings& settings = {},
    WhenCollecting when = WhenCollecting::Wait, std::stop_token stop = {}, const LockWaitReport& on_wait = {});

}  // namespace vm
