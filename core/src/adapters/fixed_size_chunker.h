#pragma once
// Cuts a file into chunks for backup, each with the SHA-256 of its bytes, and compresses
// chunk buffers with Zstandard. A reader thread reads the file and hands the chunks over a
// queue of 16, so reading and hashing overlap with compressing, encrypting and uploading
// earlier chunks, and at most 16 chunks wait in memory. Given a pool, the queued chunks are
// hashed on it, several at once, while the reader goes on reading: one thread hashing a
// large file was the slowest step of its backup.
//
// Chunk boundaries: every chunk holds min(chunk_size, 2,097,152) bytes and the last one
// the rest. Each chunk is filled to that size (or to the end of the file) however many
// reads it takes, so boundaries never depend on how much one read returns. The digests of
// stored chunks, and de-duplication with them, rest on these boundaries. The chunks'
// compression is chunk_codec's.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "adapters/chunk_codec.h"
#include "base/bytes.h"
#include "base/result.h"
#include "domain/hash.h"
#include "runtime/byte_budget.h"
#include "runtime/channel.h"
#include "runtime/thread_pool.h"

namespace vm {

// What the backup of one file asks for per chunk.
inline constexpr std::size_t kChunkReadSize = 4 * 1024 * 1024;
// The most one chunk holds.
inline constexpr std::size_t kMaxChunkSize = 2 * 1024 * 1024;
// A chunk's lease of a budget, per byte of the chunk: its buffer, and the compressed and
// encrypted copy of it (never larger, give or take a frame's few bytes) that lives beside the
// buffer until the chunk is stored. With the buffer alone counted, the chunks in flight of a
// run of large files held up to twice the budget.
inline constexpr std::size_t kLeasedPerChunkByte = 2;
inline constexpr std::size_t kChunkQueueCapacity = 16;

struct Chunk {
  std::uint32_t index = 0;  // 0, 1, 2, ... without gaps
  // The buffer's share of the reader's budget, if it has one. Declared before the buffer, so
  // that the buffer is back in the pool before its share is free for the next one.
  BudgetLease lease;
  PooledBuffer data;       // plaintext, from the budget's pool when there is a budget
  std::uint32_t size = 0;  // bytes in data
  Digest hash{};           // SHA-256 of data
};

// A chunk, or the error that ended the file (always the last item).
using ChunkItem = StorageResult<Chunk>;
// Takes one item; false when no further item is wanted.
using ChunkSink = std::function<bool(ChunkItem)>;

namespace detail {

// A chunk on its way to the receiver, its hash perhaps still being taken on a pool. Waits
// for that hashing before the chunk's buffer can go.
struct QueuedChunk {
  ChunkItem item;
  Task<Digest> hashing;  // none when the item carries its hash, or is an error

  explicit QueuedChunk(ChunkItem i, Task<Digest> h = {}) : item(std::move(i)), hashing(std::move(h)) {}
  QueuedChunk(QueuedChunk&&) noexcept = default;
  QueuedChunk& operator=(QueuedChunk&& other) noexcept {
    wait();
    item = std::move(other.item);
    hashing = std::move(other.hashing);
    return *this;
  }
  ~QueuedChunk() { wait(); }

  // The item with its hash.
  ChunkItem take() && {
    if (hashing.valid()) {
      Digest hash = std::exchange(hashing, {}).join();
      if (item) item->hash = hash;
    }
    return std::move(item);
  }

 private:
  void wait() {
    if (hashing.valid()) std::exchange(hashing, {}).join();
  }
};

}  // namespace detail

// The receiving end of one file's chunks. Dropping it stops the reader at once (a read in
// progress finishes) and closes the file before the destructor returns.
class ChunkStream {
 public:
  ChunkStream() = default;

  // The next item; nothing once the file is done (after its last chunk or its error item),
  // or when `stop` is requested while waiting.
  std::optional<ChunkItem> next(std::stop_token stop = {}) {
    auto queued = items_.receive(std::move(stop));
    if (!queued) return std::nullopt;
    return std::move(*queued).take();
  }

 private:
  friend class FixedSizeChunker;
  ChunkStream(std::jthread reader, Receiver<detail::QueuedChunk> items)
      : reader_(std::move(reader)), items_(std::move(items)) {}

  // Declared first so that it is destroyed last: the receiving end goes, then the reader is
  // asked to stop and joined.
  std::jthread reader_;
  Receiver<detail::QueuedChunk> items_;
};

// A file as the scan recorded it (links followed: its target's size and modification time).
struct ScannedFile {
  std::int64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanoseconds = 0;
};

// The one text of a file that changed between its open and the end of its last chunk.
inline constexpr std::string_view kChangedWhileRead = "File changed while it was read";

class FixedSizeChunker {
 public:
  explicit FixedSizeChunker(std::size_t chunk_size = kChunkReadSize) : chunk_size_(chunk_size < 1 ? 1 : chunk_size) {}

  // Starts the reader thread and returns at once. A file that cannot be opened or read
  // shows up as an error item (Internal, the operating system's text, e.g. "No such file
  // or directory (os error 2)"), logged as "Failed to read file for chunking".
  // Only a regular file is read, opened without waiting (a pipe or a device at the path
  // could block or never end) and without following a link, unless `scanned` says what the
  // scan saw there and the link's target still has that size and time: anything else is
  // one Validation item ("File is no longer a regular file", "File was replaced by a link
  // since the scan"). Validation kChangedWhileRead comes in place of the chunk that shows
  // the file's bytes may be a mix of two contents, or not the file's at all:
  //  - its read yields another number of bytes than the size (the scan's, else the one at
  //    open) said: a file of /proc or /sys, or one cut or grown since; at the first chunk
  //    that shows it, so a file of one chunk fails before anything of it is registered;
  //  - once its end is read, its size, modification or change time differs from those at
  //    open (in place of its last chunk);
  //  - its times lay within their granularity of its open (2.2 s when they carry no
  //    fraction: FAT's 2-second steps; 200 ms when they do), where a write in the same tick
  //    leaves them as they were: then it is read once more once that has passed, before
  //    its last chunk goes, and the two reads differ. Such a file's chunks are hashed on the
  //    reader, to be compared, and it costs a wait of up to that granularity; any other
  //    file is read once.
  // With a budget, room for every chunk is taken from it before the chunk is filled (the
  // reader waits while the budget is spent) and given back when the chunk is dropped: twice
  // the chunk's bytes, its buffer and the sealed copy that is made of it before the buffer
  // goes (kLeasedPerChunkByte).
  // With `hash_on`, chunks are hashed there rather than on the reader; its tasks must not
  // wait on the stream's receiver.
  ChunkStream chunk_file(std::filesystem::path path, std::shared_ptr<ByteBudget> budget = nullptr,
                         std::optional<ScannedFile> scanned = std::nullopt, ThreadPool* hash_on = nullptr) const;
  // The same items on the calling thread, each handed to `sink` as it is read, with no
  // queue: for a file of about one chunk, where a reader thread would gain nothing. Once
  // `stop` is requested nothing more is read or handed over, the wait for a second read
  // included: the items end early, without an error item.
  void read_file(const std::filesystem::path& path, ByteBudget* budget, const ChunkSink& sink,
                 const std::optional<ScannedFile>& scanned = std::nullopt, std::stop_token stop = {}) const;

  std::size_t chunk_size() const { return chunk_size_; }

 private:
  std::size_t chunk_size_;
};

// The chunk's hash as 64 lower-case hexadecimal digits: the name of its storage object.
inline std::string hex_encode(const Chunk& chunk) { return hex_encode(chunk.hash); }

}  // namespace vm
