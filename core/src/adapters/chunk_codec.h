#pragma once
// The compression of chunk buffers with Zstandard, and the decoder of a fetched chunk
// object's body, whose size limit keeps a small hostile object from exhausting memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/result.h"

namespace vm {

// Decompression refuses to produce more than this: no chunk is larger.
inline constexpr std::size_t kMaxDecompressedChunkSize = 4 * 1024 * 1024;

// One Zstandard frame per chunk buffer (content size in the header, no checksum, no
// dictionary). Keeps its compression context between chunks; used by one thread at a time.
class ChunkCompressor {
 public:
  explicit ChunkCompressor(int level = 4);
  ~ChunkCompressor();
  ChunkCompressor(ChunkCompressor&&) noexcept;
  ChunkCompressor& operator=(ChunkCompressor&&) noexcept;

  // Internal with the codec's message on failure.
  StorageResult<Bytes> compress_chunk(std::span<const std::uint8_t> data);
  // The same frame written into `out`, which holds at least bound(data.size()) bytes: its
  // length.
  StorageResult<std::size_t> compress_into(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
  // The most a frame of `size` bytes of input takes.
  static std::size_t bound(std::size_t size);

  int level() const { return level_; }

 private:
  struct Context;
  int level_;
  std::unique_ptr<Context> context_;
};

// Decodes frame after frame until the input ends. Internal with the codec's message for
// corrupt or truncated input, and "Decompressed chunk exceeds 4194304 bytes" as soon as
// the output would pass the chunk limit (so a small hostile object cannot exhaust memory).
StorageResult<Bytes> decompress_chunk(std::span<const std::uint8_t> data);
// As decompress_chunk, into `out`'s room, which only grows and is kept for the next chunk:
// the number of bytes produced at its front. Bytes past them are left over, not zeroed.
StorageResult<std::size_t> decompress_chunk_into(std::span<const std::uint8_t> data, Bytes& out);

}  // namespace vm
