#include "adapters/chunk_object.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "domain/hash.h"
#include "runtime/processors.h"

namespace vm {

// The compressors of every chunk object the process writes at one level, lent out one at a
// time: a compressor keeps a few MiB of context for a whole chunk, so writers take turns for
// them instead of each thread keeping one (files in flight can be many more than the
// processors). As many as the processors the process may run on. Leaked with the shelves: a
// detached file task may still write while the process exits.
class CompressorShelf {
 public:
  class Lent {
   public:
    Lent(CompressorShelf& shelf, std::unique_ptr<ChunkCompressor> c) : shelf_(shelf), c_(std::move(c)) {}
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() { shelf_.give_back(std::move(c_)); }
    ChunkCompressor& operator*() { return *c_; }

   private:
    CompressorShelf& shelf_;
    std::unique_ptr<ChunkCompressor> c_;
  };

  CompressorShelf(int level, std::size_t most) : level_(level), most_(most) {}

  Lent lend() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return !free_.empty() || made_ < most_; });
    if (free_.empty()) {
      ++made_;
      lock.unlock();
      return Lent(*this, std::make_unique<ChunkCompressor>(level_));
    }
    auto c = std::move(free_.back());
    free_.pop_back();
    return Lent(*this, std::move(c));
  }

  // The process's shelf for `level`, made on first use.
  static CompressorShelf& of_level(int level) {
    static std::mutex mutex;
    static auto* shelves = new std::map<int, CompressorShelf*>();
    std::lock_guard lock(mutex);
    auto& shelf = (*shelves)[level];
    if (!shelf) shelf = new CompressorShelf(level, std::max<std::size_t>(2, usable_processors()));
    return *shelf;
  }

 private:
  void give_back(std::unique_ptr<ChunkCompressor> c) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(c));
    }
    returned_.notify_one();
  }

  const int level_;
  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<ChunkCompressor>> free_;
  std::size_t made_ = 0;
};

namespace {

bool begins_with_header(std::span<const std::uint8_t> object) {
  // An object that cannot hold a header and a tag was written before the header.
  return object.size() >= kChunkObjectHeaderSize + kTagSize &&
         std::equal(kChunkObjectTag.begin(), kChunkObjectTag.end(), object.begin()) &&
         object[kChunkObjectTag.size()] == kChunkObjectVersion;
}

}  // namespace

StorageResult<ChunkObjectWriter> ChunkObjectWriter::create(const SecretKey& dek, int level) {
  auto sealer = ChunkSealer::create(dek);
  if (!sealer) return std::unexpected(std::move(sealer.error()));
  return ChunkObjectWriter(std::move(*sealer), CompressorShelf::of_level(level));
}

std::size_t ChunkObjectWriter::bound(std::size_t plaintext_size) {
  return kChunkObjectHeaderSize + ChunkCompressor::bound(plaintext_size) + kTagSize;
}

StorageResult<SealedChunkObject> ChunkObjectWriter::write(std::span<const std::uint8_t> plaintext,
                                                          BufferPool* pool) const {
  const std::size_t room = bound(plaintext.size());
  PooledBuffer object = pool ? pool->take(room) : PooledBuffer(room);
  std::span<std::uint8_t> body = object.span().subspan(kChunkObjectHeaderSize);
  StorageResult<std::size_t> frame;
  {
    auto compressor = compressors_->lend();
    frame = (*compressor).compress_into(plaintext, body);
  }
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto nonce = sealer_.seal_in_place(body, *frame);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  std::uint8_t* header = object.data();
  std::memcpy(header, kChunkObjectTag.data(), kChunkObjectTag.size());
  header[kChunkObjectTag.size()] = kChunkObjectVersion;
  std::memcpy(header + kChunkObjectTag.size() + 1, nonce->data(), nonce->size());
  object.resize(kChunkObjectHeaderSize + *frame + kTagSize);
  return SealedChunkObject{Bytes(nonce->begin(), nonce->end()), std::move(object)};
}

std::optional<std::span<const std::uint8_t>> chunk_object_nonce(std::span<const std::uint8_t> object) {
  if (!begins_with_header(object)) return std::nullopt;
  return object.subspan(kChunkObjectTag.size() + 1, kNonceSize);
}

StorageResult<std::size_t> read_chunk_object_into(const StoragePort& source, const std::string& key,
                                                  std::optional<std::span<const std::uint8_t>> registered_nonce,
                                                  std::int64_t chunk_index, const Encryptor& encryptor, Bytes& fetched,
                                                  Bytes& plain) {
  if (auto got = source.get_into(key, fetched); !got) return std::unexpected(std::move(got.error()));
  if (auto own = chunk_object_nonce(fetched)) {
    // Copied out first: the bytes it stands in are about to be overwritten.
    ChunkNonce nonce;
    std::copy(own->begin(), own->end(), nonce.begin());
    std::span<std::uint8_t> body = std::span<std::uint8_t>(fetched).subspan(kChunkObjectHeaderSize);
    auto opened = encryptor.decrypt_in_place(nonce, body);
    if (opened) return decompress_chunk_into(body.first(*opened), plain);
    if (!registered_nonce) return std::unexpected(std::move(opened.error()));
    // Opening in place took the object's bytes: an old object that begins like a header is
    // fetched again for the registered nonce. Rare enough (one old object in 2^40) not to
    // keep a copy of every object for it.
    if (auto got = source.get_into(key, fetched); !got) return std::unexpected(std::move(got.error()));
  } else if (!registered_nonce) {
    return std::unexpected(StorageError::internal("Chunk " + std::to_string(chunk_index) +
                                                  " has no encryption metadata — cannot decrypt"));
  }
  std::span<std::uint8_t> whole(fetched);
  auto opened = encryptor.decrypt_in_place(*registered_nonce, whole);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return decompress_chunk_into(whole.first(*opened), plain);
}

StorageResult<void> verify_chunk_plaintext(std::int64_t chunk_index, std::span<const std::uint8_t> recorded_hash,
                                           std::int64_t recorded_size, std::span<const std::uint8_t> plaintext) {
  auto index = std::to_string(chunk_index);
  Digest digest = sha256(plaintext);
  if (!std::ranges::equal(digest, recorded_hash))
    return std::unexpected(StorageError::internal("Chunk " + index + " hash mismatch: expected " +
                                                  hex_encode(recorded_hash) + ", got " + hex_encode(digest)));
  if (std::cmp_not_equal(plaintext.size(), recorded_size))
    return std::unexpected(StorageError::internal("Chunk " + index + " holds " + std::to_string(plaintext.size()) +
                                                  " bytes, not the recorded " + std::to_string(recorded_size)));
  return {};
}

}  // namespace vm
