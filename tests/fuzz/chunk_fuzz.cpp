// Random bytes as a fetched chunk object's compressed body: decoding fails with a message,
// or gives at most the chunk limit, which compresses and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "adapters/chunk_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto plain = vm::decompress_chunk(std::span(data, size));
  if (!plain) {
    if (plain.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (plain->size() > vm::kMaxDecompressedChunkSize) __builtin_trap();
  static vm::ChunkCompressor compressor(1);
  auto again = compressor.compress_chunk(*plain);
  if (!again) __builtin_trap();
  auto back = vm::decompress_chunk(*again);
  if (!back || *back != *plain) __builtin_trap();
  return 0;
}
