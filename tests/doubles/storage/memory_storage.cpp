/*
 * Keeps objects in an ordered map under one mutex, each with its bytes and the time of its last
 * put. The public methods hold the lock throughout and return copies, so no caller keeps a
 * reference into the map. Listings rest on the map's order, and dates come from a clock that a
 * test may replace.
 */
#include "doubles/storage/memory_storage.h"

namespace vm::test {

StorageResult<void> MemoryStorage::put(std::string_view key, Bytes data) const {
  std::lock_guard lock(mutex_);
  // The clock runs with the mutex held, so one set by a test must not call back into this storage.
  objects_.insert_or_assign(std::string(key), Object{std::move(data), now()});
  return {};
}

StorageResult<Bytes> MemoryStorage::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::unexpected(StorageError::not_found("object not found: " + std::string(key)));
  return it->second.data;
}

StorageResult<void> MemoryStorage::remove(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto it = objects_.find(key); it != objects_.end()) objects_.erase(it);
  return {};
}

StorageResult<std::vector<std::string>> MemoryStorage::list(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  // Keys with a common prefix lie side by side in the map, so the walk can stop at the first key
  // without it. With "a/1", "a/2" and "b/1", the prefix "a/" gives the first two.
  for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it)
    keys.push_back(it->first);
  return keys;
}

StorageResult<bool> MemoryStorage::exists(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return objects_.find(key) != objects_.end();
}

StorageResult<std::vector<StorageEntry>> MemoryStorage::list_entries(std::string_view folder) const {
  std::lock_guard lock(mutex_);
  std::vector<StorageEntry> entries;
  for (auto it = objects_.lower_bound(folder); it != objects_.end() && it->first.starts_with(folder); ++it)
    entries.push_back({.key = it->first, .modified = it->second.modified, .size = it->second.data.size()});
  return entries;
}

std::vector<std::string> MemoryStorage::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, object] : objects_) out.push_back(key);
  return out;
}

void MemoryStorage::set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void MemoryStorage::set_modified(std::string_view key, std::chrono::system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  if (auto it = objects_.find(key); it != objects_.end()) it->second.modified = when;
}

}  // namespace vm::test
