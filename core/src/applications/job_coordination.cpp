/*
 * Backups and collections wait on one condition variable, under one mutex, for state that the
 * leases change. The begin methods record a job and return its lease; dropping the lease calls the
 * matching end method, which clears the record and wakes the waiters.
 */
#include "applications/job_coordination.h"

#include <utility>

namespace vm {

JobCoordinator& JobCoordinator::process() {
  // Leaked on purpose: detached jobs may still drop their leases while the process exits.
  static JobCoordinator* coordinator = new JobCoordinator();
  return *coordinator;
}

StorageResult<JobCoordinator::BackupLease> JobCoordinator::begin_backup(const Uuid& config_id, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // With a stop token, wait returns the condition's final value, so false means stopped while
  // still blocked. Waiting collections count too, which lets them go ahead of new backups.
  bool clear = changed_.wait(lock, stop, [&] { return !collecting_ && collections_waiting_ == 0; });
  if (!clear) return std::unexpected(StorageError::internal("Backup cancelled before it started"));
  // Insertion under the lock held since the wait makes check and claim one step; a duplicate is
  // refused, not queued.
  if (!running_.insert(config_id).second)
    return std::unexpected(StorageError::validation("A backup of this configuration is already running"));
  return BackupLease(this, config_id);
}

std::optional<JobCoordinator::CollectionLease> JobCoordinator::begin_collection(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Announced before waiting: with backup A running, a new backup B now waits, so A's end empties
  // running_ and the collection starts.
  ++collections_waiting_;
  bool clear = changed_.wait(lock, stop, [&] { return !collecting_ && running_.empty(); });
  --collections_waiting_;
  if (!clear) {
    lock.unlock();
    // Backups held back by this announcement may go on.
    changed_.notify_all();
    return std::nullopt;
  }
  // The lock is held since the count went down, so no backup can slip in between.
  collecting_ = true;
  return CollectionLease(this);
}

bool JobCoordinator::backup_running(const Uuid& config_id) const {
  std::lock_guard lock(mutex_);
  return running_.contains(config_id);
}

std::size_t JobCoordinator::running_backups() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

bool JobCoordinator::collection_announced() const {
  std::lock_guard lock(mutex_);
  return collections_waiting_ > 0 || collecting_;
}

void JobCoordinator::end_backup(const Uuid& config_id) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(config_id);
  }
  // Waiters have different conditions, so all are woken; waking one might pick one that still
  // cannot proceed.
  changed_.notify_all();
}

void JobCoordinator::end_collection() {
  {
    std::lock_guard lock(mutex_);
    collecting_ = false;
  }
  changed_.notify_all();
}

JobCoordinator::BackupLease::BackupLease(BackupLease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), config_id_(other.config_id_) {}

JobCoordinator::BackupLease& JobCoordinator::BackupLease::operator=(BackupLease&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->end_backup(config_id_);
    owner_ = std::exchange(other.owner_, nullptr);
    config_id_ = other.config_id_;
  }
  return *this;
}

JobCoordinator::BackupLease::~BackupLease() {
  if (owner_) owner_->end_backup(config_id_);
}

// Clearing the source's owner matters: begin_collection moves its temporary lease into the result
// while mutex_ is locked, and a temporary still owning would lock it again on destruction.
JobCoordinator::CollectionLease::CollectionLease(CollectionLease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)) {}

JobCoordinator::CollectionLease& JobCoordinator::CollectionLease::operator=(CollectionLease&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->end_collection();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

JobCoordinator::CollectionLease::~CollectionLease() {
  if (owner_) owner_->end_collection();
}

}  // namespace vm
