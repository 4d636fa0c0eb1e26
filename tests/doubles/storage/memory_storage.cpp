#include "doubles/storage/memory_storage.h"

namespace vm::test {

StorageResult<void> MemoryStorage::put(std::string_view key, Bytes data) const {
  std::lock_guard lock(mutex_);
  objects_.insert_or_assign(std::string(key), std::move(data));
  return {};
}

StorageResult<Bytes> MemoryStorage::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::unexpected(StorageError::not_found("object not found: " + std::string(key)));
  return it->second;
}

StorageResult<void> MemoryStorage::remove(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto it = objects_.find(key); it != objects_.end()) objects_.erase(it);
  return {};
}

StorageResult<std::vector<std::string>> MemoryStorage::list(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it)
    keys.push_back(it->first);
  return keys;
}

StorageResult<bool> MemoryStorage::exists(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return objects_.find(key) != objects_.end();
}

std::vector<std::string> MemoryStorage::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, data] : objects_) out.push_back(key);
  return out;
}

}  // namespace vm::test
