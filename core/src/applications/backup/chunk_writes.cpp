#include "applications/backup/chunk_writes.h"

#include <utility>

#include "domain/crypto_thread.h"

namespace vm {

void ChunkWrites::start(const StoragePort& storage, PendingChunk c, PooledBuffer object) {
  c.write = pool_.spawn(
      [&storage, key = c.p.key, object = std::move(object), lease = std::move(c.p.lease), done = c.written]() mutable {
        auto written = storage.put_view(key, object.span());
        object = PooledBuffer();
        lease = BudgetLease();
        // A remote storage's write touches OpenSSL: its state goes as a detached task's
        // does, so that the writer's end cannot meet the library's own at exit.
        end_thread_crypto_state();
        done.request_stop();
        return written;
      });
  chunks_.push_back(std::move(c));
}

PendingChunk ChunkWrites::take_oldest() {
  PendingChunk c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

void ChunkWrites::abandon() {
  for (auto& c : chunks_) c.write.join();
  chunks_.clear();
}

}  // namespace vm
