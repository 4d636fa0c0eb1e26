#pragma once
// The stored form of a chunk, for the backup that writes it and the restore that reads it
// back. An object written now is a header of 17 bytes (the tag "VMCK", the format's version
// byte 1, the 12-byte nonce) followed by the chunk's zstd frame sealed under the
// data-encryption key (AES-256-GCM, its 16-byte tag last). The nonce is derived from the
// frame (chunk_sealer.h) and is registered with the service as well.
//
// The nonce travels in the object because two builds of the compressor (another zstd
// version or platform) can give two frames for one chunk: two computers storing one new
// chunk at once could leave the object of one under the nonce the other registered, and
// neither file would restore. An object opens under its own nonce whichever record won.
//
// Objects written before the header hold the sealed frame alone and open under the
// registered nonce. An old object whose first bytes happen to look like a header is opened
// again under the registered nonce over all of its bytes when the header's nonce fails.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "adapters/chunk_codec.h"
#include "base/bytes.h"
#include "base/result.h"
#include "domain/chunk_sealer.h"
#include "domain/encryption.h"
#include "domain/secret_key.h"
#include "ports/storage.h"
#include "runtime/buffer_pool.h"

namespace vm {

inline constexpr std::array<std::uint8_t, 4> kChunkObjectTag{'V', 'M', 'C', 'K'};
inline constexpr std::uint8_t kChunkObjectVersion = 1;
inline constexpr std::size_t kChunkObjectHeaderSize = kChunkObjectTag.size() + 1 + kNonceSize;
inline constexpr int kChunkCompressionLevel = 4;

// A chunk's object as it goes to the storage, and the nonce to register with it.
struct SealedChunkObject {
  Bytes nonce;
  PooledBuffer object;
};

class CompressorShelf;

// Writes the chunk objects of one job, shared by its files; safe from any number of threads
// at once. Holds the nonce key (wiped when dropped) and the prepared cipher.
class ChunkObjectWriter {
 public:
  // `level` is the compression level; another level gives other frames for the same chunk,
  // as another build of the compressor may. The errors of ChunkSealer::create.
  static StorageResult<ChunkObjectWriter> create(const SecretKey& dek, int level = kChunkCompressionLevel);

  // The object of `plaintext`: compressed straight into a buffer of `pool` (or a buffer of
  // its own without one) and sealed there, so that a chunk costs no copy and no allocation
  // on its way to the storage. Internal with the codec's message, or "Encryption failed".
  StorageResult<SealedChunkObject> write(std::span<const std::uint8_t> plaintext, BufferPool* pool = nullptr) const;

  // The most an object of `plaintext_size` bytes takes.
  static std::size_t bound(std::size_t plaintext_size);

 private:
  ChunkObjectWriter(ChunkSealer sealer, CompressorShelf& compressors)
      : sealer_(std::move(sealer)), compressors_(&compressors) {}

  ChunkSealer sealer_;
  CompressorShelf* compressors_;  // the process's, for this level
};

// The nonce an object written now carries, when `object` begins with a header.
std::optional<std::span<const std::uint8_t>> chunk_object_nonce(std::span<const std::uint8_t> object);

// Fetches the object under `key` into `fetched`, opens it there (its own nonce, else or
// after that fails `registered_nonce` over the whole object, which is then fetched again)
// and decompresses it into `plain`, whose room only grows and is kept for the next chunk:
// the plaintext's length, at `plain`'s front. Not yet checked against the chunk's record.
// The storage's own error for a failed get; Internal "Chunk {chunk_index} has no encryption
// metadata — cannot decrypt" for an object without a header and no registered nonce;
// "Encryption failed"; the nonce-length and decoder errors.
StorageResult<std::size_t> read_chunk_object_into(const StoragePort& source, const std::string& key,
                                                  std::optional<std::span<const std::uint8_t>> registered_nonce,
                                                  std::int64_t chunk_index, const Encryptor& encryptor, Bytes& fetched,
                                                  Bytes& plain);

// A chunk's plaintext against its record: its SHA-256 and its length. Internal "Chunk {i}
// hash mismatch: expected {hex}, got {hex}" or "Chunk {i} holds {n} bytes, not the recorded
// {m}".
StorageResult<void> verify_chunk_plaintext(std::int64_t chunk_index, std::span<const std::uint8_t> recorded_hash,
                                           std::int64_t recorded_size, std::span<const std::uint8_t> plaintext);

}  // namespace vm
