#pragma once
// The sealing of a backup's chunks off the file's own thread. One pool for the whole process
// hashes, compresses and encrypts the chunks ahead of every file of several chunks: as many
// at once as there are processors, however many files are in flight. Its tasks never wait
// on a file's task. The pool is leaked: a detached file task may still hand it work while
// the process exits.
#include <cstdint>
#include <memory>
#include <span>

#include "adapters/chunk_object.h"
#include "runtime/buffer_pool.h"
#include "runtime/byte_budget.h"
#include "runtime/thread_pool.h"

namespace vm {

ThreadPool& seal_pool();

// The object of `plaintext`, written into the budget's buffers when the file has a budget
// (else into a buffer of its own); the errors of ChunkObjectWriter::write.
StorageResult<SealedChunkObject> seal(const ChunkObjectWriter& writer, std::span<const std::uint8_t> plaintext,
                                      ByteBudget* budget);

// A sealing done ahead on the pool; the plaintext comes back with it, for a chunk that turns
// out to be stored already or stale after all.
struct SealedAhead {
  StorageResult<SealedChunkObject> sealed;
  PooledBuffer plaintext;
};

// Seals `plaintext` on the pool. The task keeps the writer and the budget alive until it is
// done.
Task<SealedAhead> seal_ahead(std::shared_ptr<const ChunkObjectWriter> writer, PooledBuffer plaintext,
                             std::shared_ptr<ByteBudget> budget);

}  // namespace vm
