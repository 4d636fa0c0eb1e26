#pragma once
// A backup job of one configuration, from its encrypted form at the service to a finished
// job: the configuration and its storage's credentials are fetched and decrypted, the
// source folder is scanned into the local index, the files without a backed-up version are
// selected and, when there are any, a job is opened at the service and the files are
// backed up, several at once (file_loop.h), each through a storage adaptor of its own.
// When the index held no rows of the configuration before the scan (a first backup, or an
// index lost or emptied), the files' versions are numbered above those the service holds
// (backup_candidates.h); a service that cannot list them fails the job before it is opened.
// Then the job is completed, the configuration's local clean-up runs (cleanup.h) and every
// step has been reported as a BackupResult (api_types/backup.h).
//
// A failing file is reported and the job goes on; the job ends "completed" or
// "completed_with_errors". Only a failure before the files, or one that stops the file
// loop as a whole (a name that cannot be encrypted, a job file that cannot be created, an
// adaptor that cannot be built), fails the job: it is marked "failed" at the service when
// it was opened, a storage whose sign-in lapsed is marked AuthTokenExpired, and Failed is
// the job's last record.
//
// A file counts as backed up, at the service and in the local index, only when its task
// reported completion: every chunk stored and registered and its version verified.
//
// One job per configuration runs at a time in the process (job_coordination.h): a second
// start is refused with Failed, and a job waits before it begins while a garbage collection
// runs. Across processes and computers, a job with files to back up holds a shared lock on
// its storage (storage_lock.h) from before it opens its job at the service to its end; one
// that meets a collection's lock waits for it, sending WaitingForCollection at every look
// (options.when_collecting: or fails with Validation "A garbage collection is running on
// this storage"). A job whose lock is lost registers nothing more: the files not done are
// failed and the job fails with the lock's error (file_loop.h).
#include <cstddef>
#include <stop_token>

#include "adapters/api/core_services.h"
#include "adapters/chunk_object.h"
#include "adapters/storage/storage_factory.h"
#include "api_types/backup.h"
#include "applications/backup/file_loop.h"
#include "applications/backup/in_flight_limit.h"
#include "applications/job_coordination.h"
#include "applications/storage_lock.h"
#include "base/result.h"
#include "domain/dek.h"
#include "runtime/channel.h"

namespace vm {

struct BackupOptions {
  // Builds the adaptor of the job's storage (for its lock and for each file), always with
  // restored-file keys off. Empty: create_storage_adaptor. Tests reach loopback peers
  // through their own factory.
  StorageFactory storage_factory;
  // Empty: JobCoordinator::process().
  JobCoordinator* coordinator = nullptr;
  // Files backed up at once: kFollowTheService, or that many. Each file's own calls keep
  // their order and the progress stream keeps the files' order, whatever the count.
  std::size_t files_in_flight = kFollowTheService;
  // The job's shared lock on its storage (storage_lock.h): its ages and clock, and what the
  // job does when a collection holds the storage (the scheduler's runs give up at once).
  StorageLockSettings storage_locks = {};
  WhenCollecting when_collecting = WhenCollecting::Wait;
  // Stops the job: a wait before it begins ends, no file starts any more and the files under
  // way stop at their next step; the job is then completed as failed (kBackupStopped) with
  // the files recorded until then.
  std::stop_token stop = {};
  // The level new chunks are compressed at. Tests set another to stand for another build of
  // the compressor, whose frames for the same chunk differ.
  int compression_level = kChunkCompressionLevel;
};

inline constexpr std::size_t kBackupProgressQueueCapacity = 32;

// Starts the job on a thread of its own and returns at once with the receiving end of its
// progress queue (32 records); neither fails nor waits. The queue closes when the job has
// ended and released everything, its lease included; the job keeps its own copies of the
// keys and wipes them when it ends. Nothing can cancel or await the job.
Receiver<api::BackupResult> start_backup_job(CoreServices services, const SecretKey& dek,
                                             const DerivedKeys& derived_keys, const Uuid& device_id,
                                             const Uuid& config_id, BackupOptions options = {});

// The job's body, on the calling thread: success, or the error that ended it. Sends every
// record except Failed; a record the receiver no longer takes is dropped silently.
StorageResult<void> run_backup(const CoreServices& services, const Uuid& config_id, const Uuid& device_id,
                               const SecretKey& dek, const DerivedKeys& derived_keys,
                               Sender<api::BackupResult>& progress, const BackupOptions& options = {});

}  // namespace vm
