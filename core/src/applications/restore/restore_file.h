#pragma once
// Restoring one file version: every chunk is fetched from the storage that holds the
// backup, decrypted under the data-encryption key itself, decompressed and checked against
// its recorded SHA-256 and size. On the local road the file task streams the verified
// chunks into an exclusive temporary file in the target's folder (one without a name, or one
// of fixed length, so a file whose own name has the longest length allowed restores too),
// syncs it and puts it at the target's name (a link, or a rename over a file it replaces),
// so that the target holds either its previous content or the whole restored file, even
// after a crash; nothing of a failed file stays.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "api_types/remote_file_version.h"
#include "applications/restore/restore_destination.h"
#include "domain/encryption.h"
#include "domain/secret_key.h"
#include "ports/storage.h"
#include "runtime/channel.h"

namespace vm {

inline constexpr std::size_t kFileReportCapacity = 16;
// The chunk buffers a file of more than one chunk holds at most while it is restored (one of
// one chunk: two), each of up to its largest chunk.
inline constexpr std::size_t kFileRestoreBuffers = 5;

struct RestoredChunk {
  Bytes data;  // plaintext
  std::uint32_t chunk_index = 0;
  std::uint32_t size = 0;  // bytes in data
};

// The chunk's object fetched, opened (its own nonce, or the registered one) and decompressed
// (bounded), as chunk_object.h reads it: the chunk's plaintext, not yet checked.
StorageResult<Bytes> decode_chunk(const StoragePort& source, const Encryptor& encryptor,
                                  const api::RestoreChunkInfo& chunk);
// The same through buffers kept from one chunk to the next: the object is fetched into
// `fetched` and decrypted there, and decompressed into `plain`, whose first n bytes (the
// result) are the plaintext.
StorageResult<std::size_t> decode_chunk_into(const StoragePort& source, const Encryptor& encryptor,
                                             const api::RestoreChunkInfo& chunk, Bytes& fetched, Bytes& plain);
// The plaintext against the record: its SHA-256 and its length.
StorageResult<void> verify_chunk(const api::RestoreChunkInfo& chunk, std::span<const std::uint8_t> data);

// decode_chunk, then verify_chunk.
// The storage's own error for a failed get; Internal "Chunk {i} has no encryption metadata —
// cannot decrypt", "Encryption failed", the nonce-length or decoder error, "Chunk {i} hash
// mismatch: expected {hex}, got {hex}", "Chunk {i} holds {n} bytes, not the recorded {m}".
StorageResult<RestoredChunk> decrypt_and_verify_chunk(const StoragePort& source, const Encryptor& encryptor,
                                                      const api::RestoreChunkInfo& chunk);

// The chunk list of a version in file order, once it is known to make up the whole
// version: indexes 0..n-1, each once, sizes adding up to `version_size`. The service's
// order is not trusted. Internal "Chunk list of file version {id} ..." otherwise.
StorageResult<std::vector<api::RestoreChunkInfo>> complete_chunk_list(std::vector<api::RestoreChunkInfo> chunks,
                                                                      const Uuid& version_id,
                                                                      std::int64_t version_size);

struct ChunkRestored {
  std::uint32_t chunk_index = 0;
  std::uint32_t size = 0;
};
// The last item of a file that went well: where it is now (`shown` with the name it took,
// which KeepBoth may have changed), or `kept` when SkipIfExists found an entry at its name
// by the time it was written, which then stays as it was.
struct FileWritten {
  std::filesystem::path shown;
  bool kept = false;
};
// A verified chunk that is in the temporary file, the file in place, or the error that
// ended the file (always the last item).
using FileRestoreReport = StorageResult<std::variant<ChunkRestored, FileWritten>>;

// Whether a file's failure ends the whole restore: the destination's file system is full or
// read-only, or a storage's sign-in has expired, so the files after it would fail alike.
bool ends_restore_run(const StorageError& error);

// How whoever restores a file on its own thread (restore_file_here) follows it and has a
// say in it. Calls come from the thread that runs the file and from its second stage.
class FileRestoreTurn {
 public:
  virtual ~FileRestoreTurn() = default;
  // A verified chunk is in the temporary file. False stops the file.
  virtual bool chunk_written(ChunkRestored chunk) = 0;
  // Asked before each chunk is fetched: whether the file is to stop there.
  virtual bool stopped() { return false; }
  // Waits, once every chunk is in, until the file may take its name. False: it may not, and
  // the target stays as it was.
  virtual bool may_take_name() { return true; }
  // Syncs the folder the file has just been renamed into (`folder` is open on it): the file
  // counts as restored only once that is done, and one sync may serve several files.
  virtual void sync_folder(int folder);
  // Runs `second` beside the calling thread while the calling thread runs `first`, and
  // returns once both have ended: files of more than one chunk check and write chunk k while
  // chunk k + 1 is fetched and decrypted.
  virtual void run_beside(std::move_only_function<void()> second, std::move_only_function<void()> first);
};

// One file restored on the calling thread, as restore_file's task does it: the file as
// written, the error that ended it (each logged as the task logs it), or nothing when `turn`
// stopped it (nothing is left of it then).
std::optional<StorageResult<FileWritten>> restore_file_here(const StoragePort& source,
                                                            const std::vector<api::RestoreChunkInfo>& chunks,
                                                            const RestoreTarget& target, const SecretKey& chunk_key,
                                                            FileRestoreTurn& turn);

// Starts the file task as a detached task (job_task.h) and returns its report queue (room
// for 16) at once. `chunks` must already be in file order (complete_chunk_list). The file
// takes its name as `target.placement` says (and its modification time). Missing folders
// of the target are made (0700, no link followed: ContainedFile) when the first verified
// chunk arrives, and removed again if the file fails; a new file is 0600, a replaced one
// keeps its permission bits. Dropping the receiving end stops the task at its next report; it then
// removes its temporary file and leaves the target untouched. The task's copy of the key
// is wiped when it ends, on every path.
Receiver<FileRestoreReport> restore_file(std::shared_ptr<const StoragePort> source,
                                         std::vector<api::RestoreChunkInfo> chunks, RestoreTarget target,
                                         SecretKey chunk_key);

}  // namespace vm
