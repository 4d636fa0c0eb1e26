#pragma once
// The files of a backup job, several at once: for each candidate its encrypted name, its job
// file at the service and a storage adaptor of its own, then its task (backup_file.h),
// whose reports become the job's records; then the job's completion and the
// configuration's local clean-up (cleanup.h). How many files run at once follows the
// service's distance (in_flight_limit.h) within the process's open files and a budget for
// the files' chunk buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "adapters/api/core_services.h"
#include "adapters/fixed_size_chunker.h"
#include "api_types/backup.h"
#include "api_types/backup_config.h"
#include "applications/backup/backup_candidates.h"
#include "applications/backup/backup_file.h"
#include "applications/backup/in_flight_limit.h"
#include "base/result.h"
#include "domain/dek.h"
#include "domain/encrypted_name.h"
#include "ports/storage.h"
#include "runtime/channel.h"

namespace vm {

// What a file in flight may hold open at once: its service connection (a socket and the two
// of libcurl's wake-up pair), its source file, for each chunk write in flight its object and
// the folder being synced (or a connection of its storage's own), and a connection of its
// storage's own for its other calls. Whatever the count of files in flight
// (in_flight_limit.h), they stay within the descriptors the process has left, less
// kDescriptorsKept for everything else.
inline constexpr std::size_t kDescriptorsPerFile = 6 + 2 * kChunkWritesInFlight;
inline constexpr std::size_t kDescriptorsKept = 64;
// The chunk buffers of all files a job has in flight, and their sealed copies, together. A
// count that follows the service starts no more files than this holds the first chunks of.
// The pool keeps free buffers up to it for the whole run, so it follows the processors that
// compress and seal them: a share each, at least what one large file's chunk writes in
// flight lease (kChunkWritesInFlight chunks of kMaxChunkSize, twice over), at most 64 MiB.
inline constexpr std::size_t kChunkBufferPerProcessor = std::size_t{16} << 20;
inline constexpr std::size_t kChunkBufferFloor = kChunkWritesInFlight * kLeasedPerChunkByte * kMaxChunkSize;
inline constexpr std::size_t kChunkBufferCeiling = std::size_t{64} << 20;
inline constexpr std::size_t chunk_buffer_budget(std::size_t processors) {
  return std::clamp(processors * kChunkBufferPerProcessor, kChunkBufferFloor, kChunkBufferCeiling);
}

inline constexpr std::string_view kBackupStopped = "Backup stopped: the session ended";

// The job's hold on its storage lock, as its files see it.
struct StorageLockHold {
  // Nothing, or why a file may not rely on the lock now (StorageLock::check_kept). Empty:
  // nothing to check.
  LockCheck kept;
  // Whether the lock is lost for good.
  std::function<bool()> lost;
};

// A storage adaptor of the job's storage for one file, built only once the job holds its
// storage lock. Its error (the adaptor's, or the lock's when it could not be taken) stops
// the run.
using JobStorages = std::function<StorageResult<std::unique_ptr<StoragePort>>()>;

// What the file loop works with besides the candidates.
struct BackupFileLoop {
  const CoreServices& services;
  std::shared_ptr<const ChunkObjectWriter> sealer;  // of every new chunk of the job
  std::shared_ptr<const NameSealer> names;          // of every candidate's name
  const DerivedKeys& derived_keys;
  Uuid device_id;
  Uuid config_id;
  Uuid job_id;
  Uuid storage_id;
  Uuid user_id;
  api::CleanupType cleanup_type;
  std::string_view source_directory;  // bounds the clean-up
  JobStorages storages;
  // Files backed up at once: kFollowTheService, or that many. Each file's own calls keep
  // their order and the progress stream keeps the files' order, whatever the count.
  std::size_t files_in_flight = kFollowTheService;
  // Stops the run: no file starts any more and the files under way stop at their next step,
  // their job files completed as failed; the run then ends with kBackupStopped.
  std::stop_token stop = {};
  // Entries the scan skipped with an error: recorded as failed job files before the loop,
  // they make the job "completed_with_errors" too.
  std::uint64_t skipped_entries = 0;
  StorageLockHold lock = {};
};

// The files, several at once (loop.files_in_flight), then the job's completion and the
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
//
// A file is recorded as done only when the storage lock is still kept after its task ended
// (loop.lock). Once the lock is lost every file not done yet fails with the lock's error,
// those not begun without their task, and the run ends with that error.
StorageResult<void> run_backup_files(std::vector<BackupCandidate> candidates, Sender<api::BackupResult>& progress,
                                     const BackupFileLoop& loop);

// What one file's reports add up to.
struct FileTotals {
  std::uint64_t bytes = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t deduplicated = 0;
  std::uint32_t chunks = 0;
  std::uint32_t deduplicated_chunks = 0;
};

// Follows one file's task to its end, adding its chunks to `totals` and passing each on to
// `emit` as ChunkUploaded: the version it completed, or the error that failed the file. A
// task that ends without either has not backed the file up, and fails it. Nothing when
// `stop` was requested first (the file was stopped); the task then ends at its next report.
std::optional<StorageResult<Uuid>> follow_file(Receiver<FileBackupEvent>& reports, const BackupCandidate& file,
                                               std::stop_token stop, FileTotals& totals,
                                               const std::function<void(api::BackupResult)>& emit);

}  // namespace vm
