#pragma once
// A restore job: chosen file versions of one backup configuration brought back from the
// storage that holds them, to their original place, the download folder, a chosen folder or
// a storage. Before anything is written every chunk of every chosen version must be on the
// storage and every version's chunk list must make up the whole version; then the files are
// restored one after another, each recorded on the service. A file that fails is recorded as
// failed and the others go on (the job then ends "completed_with_errors"), unless its failure
// would meet every file after it (a full or read-only destination, an expired sign-in),
// which ends the job as "failed". Progress travels as RestoreResult records.
//
// The job gets the data-encryption key itself: chunks and storage credentials are decrypted
// under it, and the metadata and index keys derived from it encrypt the paths sent to the
// service. Every copy of a key is wiped when the job ends, on every path.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/api/core_services.h"
#include "adapters/storage/storage_factory.h"
#include "api_types/backup_config.h"
#include "api_types/date_time.h"
#include "api_types/remote_storage.h"
#include "api_types/restore.h"
#include "api_types/restore_job.h"
#include "domain/dek.h"
#include "runtime/channel.h"

namespace vm {

inline constexpr std::size_t kRestoreProgressCapacity = 32;

// One version to restore: its recorded path (the full path on the backed-up computer), the
// version's id, its size in bytes, its number and, when known, the file's modification time
// as its backup recorded it (a restored file gets it back; without it, the time of writing).
struct RestoreFileSelection {
  std::string file_path;
  Uuid version_id;
  std::int64_t size = 0;
  std::uint32_t version = 0;
  std::optional<DateTime> modified_at;
};

// What the caller of a restore follows besides its records. `stop` ends the run at the next
// file or chunk: the file under way and the job are completed as failed at the service
// (kRestoreStopped), with what was restored until then. `opened` gets the job's id once the
// service has it, `closed` once the service took the job's last status: a job opened and
// not closed was left running there.
struct RestoreJobHooks {
  std::stop_token stop;
  std::function<void(const Uuid& job_id)> opened;
  std::function<void(const Uuid& job_id)> closed;
};

inline constexpr std::string_view kRestoreStopped = "Restore stopped: the session ended";
// Where the job and its integrity check (restore_plan.h) log.
inline constexpr std::string_view kRestoreJobLogTarget = "vaultmere_core::applications::restore::restore_job";

// Starts the job as a detached task (job_task.h) and returns the receiving end of its
// progress queue (room for 32) at once. The queue carries the run's records and, when the
// job fails as a whole, a last Failed without a file path; it closes once the job has
// released everything (the key wiped). Several jobs may run at once; nothing joins them.
// Every storage adaptor of the job comes from `storages`.
Receiver<api::RestoreResult> start_restore_job(CoreServices services, SecretKey key, Uuid config_id,
                                               std::vector<RestoreFileSelection> file_selections,
                                               api::RestoreDestination destination,
                                               api::OverwriteBehavior overwrite_behavior,
                                               StorageFactory storages = default_storage_factory(),
                                               RestoreJobHooks hooks = {});

// The job without its thread and its outcome handling: loads and decrypts the
// configuration and the source storage's credentials, sends ConfigLoaded, creates the job on
// the service and runs it. A failure after the job exists completes it as "failed" (a
// failure to do so is logged as "Failed to mark restore job as failed"); the error returned
// is the run's own.
StorageResult<void> run_restore(const CoreServices& services, const SecretKey& key,
                                Sender<api::RestoreResult>& progress, const Uuid& config_id,
                                const std::vector<RestoreFileSelection>& file_selections,
                                const api::RestoreDestination& destination, api::OverwriteBehavior overwrite_behavior,
                                const StorageFactory& storages = default_storage_factory(),
                                const RestoreJobHooks& hooks = {});

// The integrity check, the destination and the file loop of a job that exists on the
// service. A file that fails is recorded (the file "failed", Failed with its path); one whose
// failure ends the run (ends_restore_run) fails the job too and the run returns success at
// once; an error returned (a missing chunk, an incomplete chunk list, a
// failed service call before a file's outcome) leaves the job for the caller to fail.
StorageResult<void> run_restore_inner(const Uuid& job_id, const std::vector<RestoreFileSelection>& file_selections,
                                      Sender<api::RestoreResult>& progress, const CoreServices& services,
                                      const SecretKey& key, const api::DecryptedBackupConfig& config,
                                      const api::StorageCredentials& credentials,
                                      const api::RestoreDestination& destination,
                                      api::OverwriteBehavior overwrite_behavior, const DerivedKeys& derived_keys,
                                      const StorageFactory& storages = default_storage_factory(),
                                      const RestoreJobHooks& hooks = {});

}  // namespace vm
