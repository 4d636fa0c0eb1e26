#pragma once
// Turns on the chunk objects of a storage, for the writers of one process. Writers of one
// object take turns, so that its write, its registration and any nonce update of one writer
// never interleave with another's: the later writer finds the object stored and registered,
// instead of writing it again or taking it for stale. (Writers in other processes write the
// same bytes under the same nonce, or with another compressor other bytes that carry their
// own nonce.) Keys are "{storage id}/{object key}".
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace vm {

class ObjectTurns {
 public:
  // A writer's turn on one object, until it is dropped.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class ObjectTurns;
    Turn(ObjectTurns& turns, std::string key) : turns_(&turns), key_(std::move(key)) {}

    ObjectTurns* turns_;
    std::string key_;
  };

  // Waits while another writer has the object; `waited` tells whether it had to.
  Turn take(std::string key, bool& waited);

  // The turn if nobody has the object; never waits. A writer holding turns already must not
  // wait for another: two writers could each wait for an object the other holds.
  std::optional<Turn> try_take(std::string key);

 private:
  void release(const std::string& key);

  std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_set<std::string> busy_;
};

// The process's turns: two jobs of different configurations may write to one storage.
// Leaked, as detached file tasks may still use them while the process exits.
ObjectTurns& object_turns();

}  // namespace vm
