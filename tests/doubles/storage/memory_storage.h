#pragma once
// MemoryStorage: the storage port over a map in memory, keeping the port's rules exactly (the
// conformance suite runs against it beside the real kinds). For tests that need a storage
// but no particular kind. Safe to use from any number of threads.
#include <chrono>
#include <functional>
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
  // Every object whose key begins with the folder, in key order, with the time of its last
  // put on the storage's clock.
  StorageResult<std::vector<StorageEntry>> list_entries(std::string_view folder) const override;

  // Every stored key, in order.
  std::vector<std::string> keys() const;

  // The storage's own clock, which dates every put (the system clock when not set). Tests
  // move it to stand for a storage whose time differs from the computers'.
  void set_clock(std::function<std::chrono::system_clock::time_point()> clock);
  // Dates an object as if it had been put at `when`.
  void set_modified(std::string_view key, std::chrono::system_clock::time_point when);

 private:
  struct Object {
    Bytes data;
    std::chrono::system_clock::time_point modified;
  };
  std::chrono::system_clock::time_point now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

  mutable std::mutex mutex_;
  mutable std::map<std::string, Object, std::less<>> objects_;
  std::function<std::chrono::system_clock::time_point()> clock_;
};

}  // namespace vm::test
