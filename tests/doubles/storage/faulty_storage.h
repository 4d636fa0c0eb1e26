#pragma once
// FaultyStorage: a decorator over any storage that lets a test fail or slow single
// operations. Before each operation the script is asked: an error it returns fails the
// operation without reaching the inner storage; nothing lets it through. The script may take
// its time, which makes the storage slow. A job builds one adaptor per file, so a script that
// counts keeps its counts itself (captured by reference or in a shared cell).
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ports/storage.h"

namespace vm::test {

class FaultyStorage final : public StoragePort {
 public:
  // Write: each piece of a streamed put (whose beginning is asked as a Put).
  enum class Op { Put, Get, Remove, List, Exists, Write };
  // Called with the operation and its key (the prefix for List).
  using Script = std::function<std::optional<StorageError>(Op, std::string_view key)>;

  FaultyStorage(std::shared_ptr<const StoragePort> inner, Script script)
      : inner_(std::move(inner)), script_(std::move(script)) {}

  StorageResult<void> put(std::string_view key, Bytes data) const override;
  StorageResult<std::unique_ptr<StreamedPut>> begin_put(std::string_view key,
                                                        std::optional<std::uint64_t> total = {}) const override;
  StorageResult<Bytes> get(std::string_view key) const override;
  StorageResult<void> remove(std::string_view key) const override;
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override;
  StorageResult<bool> exists(std::string_view key) const override;
  // Asked as List (with the folder) and Remove (with the prefix).
  StorageResult<std::vector<StorageEntry>> list_entries(std::string_view folder) const override;
  StorageResult<std::size_t> remove_unfinished_puts(std::string_view prefix,
                                                    std::chrono::system_clock::time_point before) const override;

 private:
  friend class FaultyStreamedPut;
  std::optional<StorageError> before(Op op, std::string_view key) const {
    return script_ ? script_(op, key) : std::nullopt;
  }
  std::shared_ptr<const StoragePort> inner_;
  Script script_;
};

// Fails every `op` on `key` with `error`; lets everything else through.
FaultyStorage::Script fail_on(FaultyStorage::Op op, std::string key, StorageError error);
// Makes every `op` wait `delay` first.
FaultyStorage::Script delay(FaultyStorage::Op op, std::chrono::milliseconds delay);

// Holds every `op` on a key until `release` is requested; `reached` is ready at the first.
// Shared, since the tasks that hold it may outlive the test's scope by an operation.
struct HeldOperation {
  std::stop_source release;
  std::promise<void> reached_once;
  std::shared_future<void> reached = reached_once.get_future().share();
  std::atomic<bool> told{false};
};
FaultyStorage::Script hold_until_released(FaultyStorage::Op op, std::string key, std::shared_ptr<HeldOperation> held);

}  // namespace vm::test
