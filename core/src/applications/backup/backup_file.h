#pragma once
// The backup of one file's content. backup_file starts the file's task and returns the
// receiving end of its reports; nobody awaits the task. A file of one chunk
// (runs_on_the_caller) is backed up on the calling thread before backup_file returns, its
// reports then waiting in the queue. The task registers a new version
// with the service, cuts the file into chunks and, for each chunk in file order, forms the
// object key "{user_id}/{sha256 hex}", skips the upload when the storage already holds
// that key, else writes its object (compressed and sealed, its nonce in its header:
// chunk_object.h) and stores it, then registers the chunk with the service with that
// nonce. An object found on the storage that the service did not know is sealed and stored
// again; an object this task wrote for a chunk the service already knew gets its record's
// nonce replaced.
// Once every chunk is stored and registered the version is set to UploadCompleted and then
// VerifiedOnRemoteStorage.
//
// The reports, in chunk order: ChunkDone per chunk, Failed for a chunk (or for the file)
// that failed, and Completed only when everything above succeeded, both status changes
// included. A queue that closes without Completed is a file that is not backed up.
// The task stops at the first failure, or at the first report that finds the receiver gone,
// and then registers nothing more and changes no status.
//
// While one chunk is stored and registered, later chunks are already tested for on the
// storage and compressed and encrypted on a shared pool (chunk_lookahead.h, seal_pool.h), so
// the CPU work overlaps the I/O. A file of several chunks also writes up to
// kChunkWritesInFlight objects at once (chunk_writes.h), so that their syncs overlap; each
// chunk is registered only once its object is written, and the registrations, the other
// service calls and the reports keep the order above. The writers of one object in this
// process take turns (object_turns.h). Memory is bounded by the chunk queues, not by the
// file's size.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <variant>

#include "adapters/api/core_services.h"
#include "adapters/chunk_object.h"
#include "applications/backup/backup_candidates.h"
#include "domain/hash.h"
#include "ports/storage.h"
#include "runtime/byte_budget.h"
#include "runtime/channel.h"

namespace vm {

struct FileBackupEvent {
  struct ChunkDone {
    std::uint32_t chunk_index = 0;
    Digest hash{};
    std::uint32_t chunk_size = 0;     // plaintext bytes
    std::uint32_t uploaded_size = 0;  // bytes of the first upload; 0 when nothing was uploaded
    bool deduplicated = false;        // the object was on the storage and was kept
  };
  struct Failed {
    StorageError error;
  };
  // The version the service created for this file, now verified.
  struct Completed {
    Uuid version_id;
  };
  std::variant<ChunkDone, Failed, Completed> value;
};

inline constexpr std::size_t kFileEventQueueCapacity = 16;
// Chunk objects one file writes at once, each holding an object and its folder's sync (or a
// storage connection) open. Eight, not four: a 1 GiB file to a local folder took a fifth less
// time, its syncs overlapping further.
inline constexpr std::size_t kChunkWritesInFlight = 8;

// Whether the job still holds its storage lock (applications/storage_lock.h): nothing, or
// the error that fails the file.
using LockCheck = std::function<StorageResult<void>()>;

// Logs the span "backup_file" and starts the task; cannot fail. The task owns `storage`, its
// copies of the two services it calls (file versions, chunks) and of the candidate; it
// shares the job's `sealer`, which writes the chunk objects. With `chunk_budget`, the
// file's chunk buffers come out of it (files backed up at once share one), else only the
// queues bound them. With `lock_kept`, each chunk is registered only after it answered that
// the lock is kept. A file of one chunk, backed up before this returns, ends its read once
// `stop` is requested (its wait for a second read too: fixed_size_chunker.h) and is then
// left as a reader going away leaves it.
Receiver<FileBackupEvent> backup_file(const CoreServices& services, std::unique_ptr<StoragePort> storage,
                                      BackupCandidate candidate, const Uuid& backup_config_id, const Uuid& device_id,
                                      const Uuid& storage_id, const Uuid& user_id,
                                      std::shared_ptr<const ChunkObjectWriter> sealer,
                                      std::shared_ptr<ByteBudget> chunk_budget = nullptr, LockCheck lock_kept = {},
                                      std::stop_token stop = {});

// Whether backup_file backs a file of this size up on the calling thread: one chunk at most.
bool runs_on_the_caller(std::int64_t file_size);

}  // namespace vm
