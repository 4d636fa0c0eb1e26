#pragma once
// MemoryStorage: the storage port over a map in memory, keeping the port's rules exactly (the
// conformance suite runs against it beside the real kinds). For tests that need a storage
// but no particular kind. Safe to use from any number of threads.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ports/storage.h"

namespace vm::test {

class MemoryStorage final : public StoragePort {
 public:
  StorageResult<void> put(std::string_view key, Bytes data) const override;
  // NotFound "object not found: {key}" for an absent key.
  StorageResult<Bytes> get(std::string_view key) const override;
  StorageResult<void> remove(std::string_view key) const override;
  // In key order.
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override;
  StorageResult<bool> exists(std::string_view key) const override;

  // Every stored key, in order.
  std::vector<std::string> keys() const;

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, Bytes, std::less<>> objects_;
};

}  // namespace vm::test
