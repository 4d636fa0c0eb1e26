#pragma once
// The chunks of one file made ready for storing ahead of the file's task: each chunk's object
// key, whether the storage holds it already and, for a chunk to upload, its sealing started
// on the seal pool (seal_pool.h). For a file of several chunks this runs on a thread of its
// own, at most kLookahead chunks ahead of the task; with the chunker's queue that bounds the
// file's memory whatever its size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>

#include "adapters/chunk_object.h"
#include "adapters/fixed_size_chunker.h"
#include "api_types/uuid.h"
#include "applications/backup/seal_pool.h"
#include "domain/hash.h"
#include "ports/storage.h"
#include "runtime/byte_budget.h"
#include "runtime/channel.h"
#include "runtime/thread_pool.h"

namespace vm {

// Chunks tested and being sealed behind the one being stored.
inline constexpr std::size_t kLookahead = 8;

// One chunk as the look-ahead left it for storing.
struct PreparedChunk {
  enum class Found { Absent, Present, EarlierInFile };

  // The chunk buffer's share of the budget: held until the chunk is stored (and, for a chunk
  // found stored, registered), which bounds its plaintext and its sealed copy alike.
  // Released after the buffers.
  BudgetLease lease;

  std::optional<StorageError> failure;  // the chunker's error or the storage's answer
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  Digest hash{};
  std::string key;
  Found found = Found::Absent;
  // Present and EarlierInFile keep the plaintext, Absent hands it to its sealing.
  PooledBuffer plaintext;
  Task<SealedAhead> sealing;
};

// "{user_id}/{64 lower-case hex digits}".
std::string chunk_object_key(const Uuid& user_id, const Digest& hash);

// One item of the chunker made ready for storing. A key that
// an earlier chunk of this file is about to store (`to_store`, which this adds to) is left
// for the task to decide: it exists only once that chunk's write has succeeded. The sealing
// is started only with `seal_ahead`; without it an absent chunk keeps its plaintext.
PreparedChunk prepare_chunk(ChunkItem item, const StoragePort& storage, const Uuid& user_id,
                            std::unordered_set<std::string>& to_store,
                            const std::shared_ptr<const ChunkObjectWriter>& seal_ahead,
                            const std::shared_ptr<ByteBudget>& budget);

// Prepares the chunks of `stream` on a thread of its own. `storage` must outlive it.
class ChunkLookahead {
 public:
  ChunkLookahead(ChunkStream stream, const StoragePort& storage, std::shared_ptr<const ChunkObjectWriter> sealer,
                 Uuid user_id, std::shared_ptr<ByteBudget> budget);
  // Frees a look-ahead waiting to hand over a chunk, then stops it; its thread is joined.
  ~ChunkLookahead();
  ChunkLookahead(const ChunkLookahead&) = delete;
  ChunkLookahead& operator=(const ChunkLookahead&) = delete;

  // The next chunk; nothing once the file is done, or when `stop` is requested while
  // waiting.
  std::optional<PreparedChunk> next(std::stop_token stop = {}) { return prepared_.receive(std::move(stop)); }

 private:
  Receiver<PreparedChunk> prepared_;
  std::jthread thread_;
};

}  // namespace vm
