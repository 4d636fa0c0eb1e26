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

#include "adapters/api/core_services.h"
#include "api_types/backup.h"
#include "applications/backup/file_loop.h"
#include "applications/job_coordination.h"
#include "base/result.h"
#include "domain/dek.h"
#include "runtime/channel.h"

namespace vm {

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
