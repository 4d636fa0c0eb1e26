/*
 * Keeps the keys in use in one set under a mutex: take waits and try_take gives up while a key is
 * in it, and dropping the Turn erases the key and wakes the waiters.
 */
#include "applications/backup/object_turns.h"

#include <utility>

namespace vm {

// The emptied `turns_` keeps the moved-from turn from releasing the key a second time.
ObjectTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), key_(std::move(other.key_)) {}

ObjectTurns::Turn::~Turn() {
  if (turns_) turns_->release(key_);
}

ObjectTurns::Turn ObjectTurns::take(std::string key, bool& waited) {
  std::unique_lock lock(mutex_);
  waited = false;
  while (busy_.contains(key)) {
    waited = true;
    released_.wait(lock);
  }
  busy_.insert(key);
  return Turn(*this, std::move(key));
}

std::optional<ObjectTurns::Turn> ObjectTurns::try_take(std::string key) {
  std::lock_guard lock(mutex_);
  if (busy_.contains(key)) return std::nullopt;
  busy_.insert(key);
  return Turn(*this, std::move(key));
}

void ObjectTurns::release(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    busy_.erase(key);
  }
  // One condition variable serves every key, so all waiters wake and each looks for its own key
  // again.
  released_.notify_all();
}

ObjectTurns& object_turns() {
  static ObjectTurns* turns = new ObjectTurns();
  return *turns;
}

}  // namespace vm
