#pragma once
// Locks kept on a storage itself, so that backups and collections of other processes and of
// other computers of the account stay out of each other's way; the job coordinator
// (job_coordination.h) only reaches this process. A collection that deleted chunk objects
// while a backup elsewhere found them present and registered them would lose data that the
// backup reports as safe.
//
// A lock is one small object "{user_id}/locks/{name}" written through the storage port (so
// every kind holds it): a random name, its kind and the time it was last written (the
// api_types/storage_lock.h record). A backup holds a shared lock, a collection an exclusive
// one.
//  - Every holder writes its own lock first and then looks for conflicting live ones, so two
//    that start at once both see each other. A collection also looks before it writes.
//  - A collection conflicts with any other live lock: it removes its own and fails. A
//    backup conflicts only with an exclusive lock: it waits until that one is gone (or
//    fails at once when asked to, for scheduled runs).
//  - While held, a lock is rewritten every `refresh_every`; one whose time is older than
//    `stale_after` by the looker's clock is stale (its holder was killed) and conflicts with
//    nothing. A collection removes the stale locks it meets.
//  - Dropping the lock removes its object.
// A lock whose content cannot be read is taken as a live lock of unknown kind: it keeps
// collections out and lets backups run, the side on which nothing is deleted.
#include <chrono>
#include <condition_variable>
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
#include "base/result.h"
#include "ports/storage.h"

namespace vm {

struct StorageLockSettings {
  std::chrono::milliseconds stale_after = std::chrono::minutes(30);
  std::chrono::milliseconds refresh_every = std::chrono::minutes(5);
  // How often a backup that waits for a collection looks again.
  std::chrono::milliseconds wait_poll = std::chrono::seconds(15);
  // The time written into locks and against which their age is judged. Empty: the system
  // clock. Tests move it.
  std::function<std::chrono::system_clock::time_point()> clock;

  std::chrono::system_clock::time_point now() const { return clock ? clock() : std::chrono::system_clock::now(); }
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

// One lock another holder keeps, as a look at the storage found it.
struct ForeignLock {
  std::string key;
  std::optional<api::StorageLockKind> kind;  // nothing: its content could not be read
  bool live = true;
};

// The locks under the user's folder other than `own_key`; a lock removed between the
// listing and its reading is left out. A failure of the listing or of a reading is returned.
StorageResult<std::vector<ForeignLock>> read_foreign_locks(const StoragePort& storage, const Uuid& user_id,
                                                           std::string_view own_key,
                                                           const StorageLockSettings& settings);

class StorageLock {
 public:
  // Stops the refresher and removes the lock object.
  ~StorageLock();
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;

  const std::string& key() const { return key_; }
  api::StorageLockKind kind() const { return kind_; }
  // False once the lock has gone unwritten for longer than the stale age, so that others may
  // take it for stale: a collection must not go on deleting then.
  bool held() const;

  // Writes the lock and starts its refresher. Nothing is looked at.
  static StorageResult<std::unique_ptr<StorageLock>> write(std::shared_ptr<const StoragePort> storage,
                                                           const Uuid& user_id, api::StorageLockKind kind,
                                                           StorageLockSettings settings);

 private:
  StorageLock(std::shared_ptr<const StoragePort> storage, std::string key, std::string name, api::StorageLockKind kind,
              StorageLockSettings settings);
  StorageResult<void> put_now() const;
  void refresh_until(std::stop_token stop);

  std::shared_ptr<const StoragePort> storage_;
  std::string key_;
  std::string name_;
  api::StorageLockKind kind_;
  StorageLockSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  mutable std::chrono::system_clock::time_point written_;
  std::jthread refresher_;
};

// A collection's exclusive lock on the storage: nothing when another holder's live lock is
// there before or after its own was written (Validation kStorageBusyForCollection; its own is
// removed again). Stale locks of others are removed on the way.
StorageResult<std::unique_ptr<StorageLock>> acquire_collection_lock(std::shared_ptr<const StoragePort> storage,
                                                                    const Uuid& user_id,
                                                                    const StorageLockSettings& settings = {});

enum class WhenCollecting { Wait, Fail };

// A backup's shared lock. While another holder's live exclusive lock is there it waits,
// looking again every `wait_poll` and logging that it waits, with its own lock written
// (so that no further collection starts meanwhile); Fail returns Validation
// kCollectionRunning instead. `stop` ends the wait with Internal "Backup cancelled before it
// started". On every failure its own lock is removed.
StorageResult<std::unique_ptr<StorageLock>> acquire_backup_lock(std::shared_ptr<const StoragePort> storage,
                                                                const Uuid& user_id,
                                                                const StorageLockSettings& settings = {},
                                                                WhenCollecting when = WhenCollecting::Wait,
                                                                std::stop_token stop = {});

}  // namespace vm
