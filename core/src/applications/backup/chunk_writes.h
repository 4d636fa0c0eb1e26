#pragma once
// The write window of a file of several chunks: its chunk objects written a few at once, so
// that the syncs of one write overlap those of the next ones, while the chunks wait here in
// file order for their registration. The window holds at most as many chunks as it has
// writers. Every write is joined before the window goes: nothing of a file's task still
// writes once the task has returned.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>

#include "adapters/chunk_object.h"
#include "applications/backup/chunk_lookahead.h"
#include "applications/backup/object_turns.h"
#include "base/bytes.h"
#include "ports/storage.h"
#include "runtime/buffer_pool.h"
#include "runtime/thread_pool.h"

namespace vm {

// A chunk past its look-ahead: its turn on the object and, for an object to write, its
// sealed form and then what its registration names.
struct PendingChunk {
  PreparedChunk p;
  std::uint32_t n = 0;  // the registration's chunk index
  bool existed = false;
  std::optional<ObjectTurns::Turn> turn;  // held until the chunk is registered
  std::optional<StorageResult<SealedChunkObject>> sealed;
  std::optional<Bytes> nonce;
  std::uint32_t uploaded_size = 0;
  Task<StorageResult<void>> write;  // the object's write on one of the window's writers
  std::stop_source written;         // requested once the write is done
};

class ChunkWrites {
 public:
  explicit ChunkWrites(std::size_t writers) : pool_(writers), capacity_(writers) {}
  ~ChunkWrites() { abandon(); }
  ChunkWrites(const ChunkWrites&) = delete;
  ChunkWrites& operator=(const ChunkWrites&) = delete;

  bool empty() const { return chunks_.empty(); }
  // No chunk may start before the oldest is taken.
  bool full() const { return chunks_.size() >= capacity_; }
  // Requested once the oldest write is done.
  std::stop_token oldest_written() const { return chunks_.front().written.get_token(); }

  // Writes `object` for `c` on a writer; the chunk's buffers and their share of the budget
  // go once the write is done. `storage` must outlive the write.
  void start(const StoragePort& storage, PendingChunk c, PooledBuffer object);

  // The oldest chunk, its write possibly still running (join it).
  PendingChunk take_oldest();

  // Waits for every write still running; their chunks are dropped unregistered.
  void abandon();

 private:
  ThreadPool pool_;
  std::size_t capacity_;
  std::deque<PendingChunk> chunks_;
};

}  // namespace vm
