#pragma once
// A backup job of one configuration, from its encrypted form at the service to a finished
// job: the configuration and its storage's credentials are fetched and decrypted, the
// source folder is scanned into the local index, the files without a backed-up version are
// selected and, when there are any, a job is opened at the service and the files are
// backed up, several at once (backup_file.h), each through a storage adaptor of its own.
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
// runs.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "adapters/api/core_services.h"
#include "adapters/storage/storage_factory.h"
#include "api_types/backup.h"
#include "api_types/backup_config.h"
#include "api_types/remote_storage.h"
#include "applications/backup/backup_candidates.h"
#include "applications/job_coordination.h"
#include "base/result.h"
#include "domain/dek.h"
#include "runtime/channel.h"

namespace vm {

inline constexpr std::size_t kBackupProgressQueueCapacity = 32;

// Files in flight as the service's latency calls for (the default): at least
// kDefaultFilesInFlight, at most kMaxFilesInFlight, and no more than the chunk budget holds
// the first chunks of. Whatever the count, no more than the process's open-file limit has
// room for (kDescriptorsPerFile each).
inline constexpr std::size_t kFollowTheService = 0;
// Enough files doing local work at once to keep the machine busy: much of that work is
// waiting (for the disk to sync an object, for a turn at the sealing pool, which runs as many
// chunks at once as there are processors), which leaves the processor to the others.
inline constexpr std::size_t kDefaultFilesInFlight = 32;
inline constexpr std::size_t kMaxFilesInFlight = 256;
// What a file in flight may hold open at once: its service connection (a socket and the two
// of libcurl's wake-up pair), its source file, its object and the folder being synced, and
// a connection of its storage's own. Files in flight stay within the descriptors the process
// has left, less kDescriptorsKept for everything else.
inline constexpr std::size_t kDescriptorsPerFile = 8;
inline constexpr std::size_t kDescriptorsKept = 64;
// The chunk buffers of all files a job has in flight, together.
inline constexpr std::size_t kChunkBufferBudget = std::size_t{64} << 20;

struct BackupOptions {
  // Builds the adaptor of one file's backup, always with restored-file keys off. Empty:
  // create_storage_adaptor. Tests reach loopback peers through their own factory.
  StorageFactory storage_factory;
  // Empty: JobCoordinator::process().
  JobCoordinator* coordinator = nullptr;
  // Files backed up at once: kFollowTheService, or that many. Each file's own calls keep
  // their order and the progress stream keeps the files' order, whatever the count.
  std::size_t files_in_flight = kFollowTheService;
};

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

// What the file loop works with besides the candidates.
struct BackupFileLoop {
  const CoreServices& services;
  const SecretKey& dek;  // the chunk key
  const DerivedKeys& derived_keys;
  Uuid device_id;
  Uuid config_id;
  Uuid job_id;
  Uuid storage_id;
  Uuid user_id;
  api::CleanupType cleanup_type;
  std::string_view source_directory;  // bounds the clean-up
  const BackupOptions& options;
};

// The files, several at once (options.files_in_flight), then the job's completion and the
// clean-up. An error only for the three failures that stop the loop as a whole.
//
// Files are started in list order. Each file's own steps keep their order (its job file,
// adaptor, version, chunks, statuses, completion, index row), and the progress stream is
// the one a run of one file at a time gives: a file's records are held back until every
// earlier file has sent its last one. A file is recorded as done (at the service and in the
// index) only once no earlier file can still stop the run. When file k stops the run, the
// files before it are finished first and nothing after it is started; files after it that
// were already under way are stopped, their job files completed as failed with the run's
// error (what they stored is left, as after a crash), and none of their records is sent.
StorageResult<void> run_backup_files(std::vector<BackupCandidate> candidates,
                                     const api::StorageCredentials& credentials, Sender<api::BackupResult>& progress,
                                     const BackupFileLoop& loop);

}  // namespace vm
