#pragma once
// Keeps backups and garbage collection of one process out of each other's way:
//  - one backup per configuration at a time: a second one for the same configuration is
//    refused while the first holds its lease;
//  - a collection waits until no backup holds a lease, and while it waits or runs, backups
//    wait before they begin (so a stream of backups cannot starve a collection).
// Every job of the process asks JobCoordinator::process(); a lease is released when it is
// dropped, on every path out of the job. Waits end at once when their stop token is
// requested. Thread-safe.
//
//   auto lease = JobCoordinator::process().begin_collection(stop);
//   if (!lease) return;  // stopped while waiting
//   ... collect ...     // no backup of this process runs meanwhile
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_set>

#include "api_types/uuid.h"
#include "base/result.h"

namespace vm {

class JobCoordinator {
 public:
  // Move-only; the lease ends when the object is dropped.
  class BackupLease {
   public:
    BackupLease(BackupLease&& other) noexcept;
    BackupLease& operator=(BackupLease&& other) noexcept;
    ~BackupLease();

   private:
    friend class JobCoordinator;
    BackupLease(JobCoordinator* owner, const Uuid& config_id) : owner_(owner), config_id_(config_id) {}
    JobCoordinator* owner_;
    Uuid config_id_;
  };

  class CollectionLease {
   public:
    CollectionLease(CollectionLease&& other) noexcept;
    CollectionLease& operator=(CollectionLease&& other) noexcept;
    ~CollectionLease();

   private:
    friend class JobCoordinator;
    explicit CollectionLease(JobCoordinator* owner) : owner_(owner) {}
    JobCoordinator* owner_;
  };

  JobCoordinator() = default;
  JobCoordinator(const JobCoordinator&) = delete;
  JobCoordinator& operator=(const JobCoordinator&) = delete;

  // The one coordinator of this process (never destroyed).
  static JobCoordinator& process();

  // Waits while a collection runs or waits, then takes the configuration's lease.
  // Validation "A backup of this configuration is already running" when another job holds
  // it; Internal "Backup cancelled before it started" when `stop` ends the wait.
  StorageResult<BackupLease> begin_backup(const Uuid& config_id, std::stop_token stop = {});

  // Announces the collection, waits until every backup lease is dropped and returns the
  // lease; nothing when `stop` ends the wait (the announcement is withdrawn). One
  // collection at a time: a second one waits for the first.
  std::optional<CollectionLease> begin_collection(std::stop_token stop = {});

  bool backup_running(const Uuid& config_id) const;
  std::size_t running_backups() const;
  // A collection waits or runs, so new backups are held back.
  bool collection_announced() const;

 private:
  void end_backup(const Uuid& config_id);
  void end_collection();

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::unordered_set<Uuid> running_;
  std::size_t collections_waiting_ = 0;
  bool collecting_ = false;
};

}  // namespace vm
