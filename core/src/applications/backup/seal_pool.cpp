/*
 * Seals chunks through one function, called directly or as a task on a pool shared by the process.
 */
#include "applications/backup/seal_pool.h"

#include <algorithm>
#include <utility>

#include "runtime/processors.h"

namespace vm {

ThreadPool& seal_pool() {
  // At least two workers, even on a single processor.
  static ThreadPool* pool = new ThreadPool(std::max<std::size_t>(2, usable_processors()));
  return *pool;
}

StorageResult<SealedChunkObject> seal(const ChunkObjectWriter& writer, std::span<const std::uint8_t> plaintext,
                                      ByteBudget* budget) {
  return writer.write(plaintext, budget ? &budget->buffers() : nullptr);
}

Task<SealedAhead> seal_ahead(std::shared_ptr<const ChunkObjectWriter> writer, PooledBuffer plaintext,
                             std::shared_ptr<ByteBudget> budget) {
  return seal_pool().spawn(
      [writer = std::move(writer), data = std::move(plaintext), budget = std::move(budget)]() mutable {
        // The lambda owns all it uses, as the caller may have moved on. Sealing must come before
        // the next line moves `data` into the result.
        auto sealed = seal(*writer, data, budget.get());
        return SealedAhead{std::move(sealed), std::move(data)};
      });
}

}  // namespace vm
