/*
 * Makes the chunks of one file ready to store: each gets its object key, is looked up in the
 * storage and, when absent, goes to its sealing. ChunkLookahead runs prepare_chunk in a loop on
 * its own thread and passes the results on in file order through a bounded channel. The set of
 * keys already claimed lives in that thread's function, so it needs no lock.
 */
#include "applications/backup/chunk_lookahead.h"

#include <utility>

namespace vm {

std::string chunk_object_key(const Uuid& user_id, const Digest& hash) {
  return user_id.to_string() + "/" + hex_encode(hash);
}

PreparedChunk prepare_chunk(ChunkItem item, const StoragePort& storage, const Uuid& user_id,
                            std::unordered_set<std::string>& to_store,
                            const std::shared_ptr<const ChunkObjectWriter>& seal_ahead,
                            const std::shared_ptr<ByteBudget>& budget) {
  PreparedChunk p;
  // With a failure set, `found` still reads Absent and there is neither plaintext nor sealing, so
  // a consumer must look at `failure` first.
  if (!item.has_value()) {
    p.failure = std::move(item.error());
    return p;
  }
  Chunk& chunk = *item;
  p.lease = std::move(chunk.lease);
  p.index = chunk.index;
  p.size = chunk.size;
  p.hash = chunk.hash;
  p.key = chunk_object_key(user_id, chunk.hash);
  auto exists = storage.exists(p.key);
  if (!exists) {
    p.failure = std::move(exists.error());
  } else if (*exists) {
    p.found = PreparedChunk::Found::Present;
    p.plaintext = std::move(chunk.data);
  } else if (to_store.contains(p.key)) {
    p.found = PreparedChunk::Found::EarlierInFile;
    p.plaintext = std::move(chunk.data);
  } else {
    // The key is claimed as soon as it is found absent: for chunks A, B, A, none of them stored
    // yet, the second A becomes EarlierInFile and is not sealed again.
    to_store.insert(p.key);
    if (seal_ahead)
      p.sealing = vm::seal_ahead(seal_ahead, std::move(chunk.data), budget);
    else
      p.plaintext = std::move(chunk.data);
  }
  return p;
}

ChunkLookahead::ChunkLookahead(ChunkStream stream, const StoragePort& storage,
                               std::shared_ptr<const ChunkObjectWriter> sealer, Uuid user_id,
                               std::shared_ptr<ByteBudget> budget) {
  Channel<PreparedChunk> channel(kLookahead);
  prepared_ = std::move(channel.receiver);
  thread_ = std::jthread([stream = std::move(stream), &storage, sealer = std::move(sealer), user_id,
                          out = std::move(channel.sender), budget = std::move(budget)](std::stop_token stop) mutable {
    std::unordered_set<std::string> to_store;
    while (auto item = stream.next(stop))
      if (!out.send(prepare_chunk(std::move(*item), storage, user_id, to_store, sealer, budget), stop)) return;
  });
}

ChunkLookahead::~ChunkLookahead() {
  // The receiver goes first, so that a look-ahead waiting to hand over a chunk is freed.
  prepared_ = Receiver<PreparedChunk>();
  // This reaches a thread still waiting in stream.next(); the join is left to the jthread's own
  // destructor.
  thread_.request_stop();
}

}  // namespace vm
