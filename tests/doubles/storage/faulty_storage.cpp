/*
 * Puts a script in front of a storage: each storage operation calls before() first, and an error
 * from it is returned without the inner storage being called. A streamed put is asked as Put when
 * it begins and as Write for each piece, through a wrapper that goes back to the script of the
 * storage that opened it. The functions at the end build scripts that fail, slow or hold one kind
 * of operation.
 */
#include "doubles/storage/faulty_storage.h"

#include <thread>

namespace vm::test {

StorageResult<void> FaultyStorage::put(std::string_view key, Bytes data) const {
  if (auto e = before(Op::Put, key)) return std::unexpected(*e);
  return inner_->put(key, std::move(data));
}

// The inner storage's streamed put, each piece asked first; a refused piece fails the put
// (as a lost connection would), and the inner put is dropped unfinished.
class FaultyStreamedPut final : public StreamedPut {
 public:
  // Holds the storage by reference, so that storage must outlive the put. The key is a copy, since
  // the caller's view need not last until the pieces are written.
  FaultyStreamedPut(const FaultyStorage& storage, std::string key, std::unique_ptr<StreamedPut> inner)
      : storage_(storage), key_(std::move(key)), inner_(std::move(inner)) {}
  StorageResult<void> write(std::span<const std::uint8_t> bytes) override {
    if (!inner_) return std::unexpected(StorageError::internal("upload already failed"));
    if (auto e = storage_.before(FaultyStorage::Op::Write, key_)) {
      // Destroying the inner put without finish() abandons it, and the null pointer makes later
      // calls fail too. If the script refuses the second piece, the first has reached the inner
      // put, the second has not, and finish() returns "upload already failed".
      inner_.reset();
      return std::unexpected(*e);
    }
    return inner_->write(bytes);
  }
  StorageResult<void> finish() override {
    if (!inner_) return std::unexpected(StorageError::internal("upload already failed"));
    return inner_->finish();
  }

 private:
  const FaultyStorage& storage_;
  std::string key_;
  std::unique_ptr<StreamedPut> inner_;
};

StorageResult<std::unique_ptr<StreamedPut>> FaultyStorage::begin_put(std::string_view key,
                                                                     std::optional<std::uint64_t> total) const {
  if (auto e = before(Op::Put, key)) return std::unexpected(*e);
  auto inner = inner_->begin_put(key, total);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return std::make_unique<FaultyStreamedPut>(*this, std::string(key), std::move(*inner));
}

StorageResult<Bytes> FaultyStorage::get(std::string_view key) const {
  if (auto e = before(Op::Get, key)) return std::unexpected(*e);
  return inner_->get(key);
}

StorageResult<void> FaultyStorage::remove(std::string_view key) const {
  if (auto e = before(Op::Remove, key)) return std::unexpected(*e);
  return inner_->remove(key);
}

StorageResult<std::vector<std::string>> FaultyStorage::list(std::string_view prefix) const {
  if (auto e = before(Op::List, prefix)) return std::unexpected(*e);
  return inner_->list(prefix);
}

StorageResult<bool> FaultyStorage::exists(std::string_view key) const {
  if (auto e = before(Op::Exists, key)) return std::unexpected(*e);
  return inner_->exists(key);
}

StorageResult<std::vector<StorageEntry>> FaultyStorage::list_entries(std::string_view folder) const {
  if (auto e = before(Op::List, folder)) return std::unexpected(*e);
  return inner_->list_entries(folder);
}

StorageResult<std::size_t> FaultyStorage::remove_unfinished_puts(std::string_view prefix,
                                                                 std::chrono::system_clock::time_point older) const {
  // The script gets the prefix as its key, so a fail_on for Remove matches here only if its key
  // equals the prefix exactly.
  if (auto e = before(Op::Remove, prefix)) return std::unexpected(*e);
  return inner_->remove_unfinished_puts(prefix, older);
}

FaultyStorage::Script fail_on(FaultyStorage::Op op, std::string key, StorageError error) {
  return [op, key = std::move(key), error = std::move(error)](FaultyStorage::Op o,
                                                              std::string_view k) -> std::optional<StorageError> {
    // Compares whole keys: "a" does not match "a/b". The error is copied out, so every matching
    // call fails, not just the first.
    if (o == op && k == key) return error;
    return std::nullopt;
  };
}

FaultyStorage::Script delay(FaultyStorage::Op op, std::chrono::milliseconds delay) {
  return [op, delay](FaultyStorage::Op o, std::string_view) -> std::optional<StorageError> {
    if (o == op) std::this_thread::sleep_for(delay);
    return std::nullopt;
  };
}

FaultyStorage::Script hold_until_released(FaultyStorage::Op op, std::string key, std::shared_ptr<HeldOperation> held) {
  return [op, key = std::move(key), held](FaultyStorage::Op o, std::string_view k) -> std::optional<StorageError> {
    if (o != op || k != key) return std::nullopt;
    // The exchange lets a single caller set the promise; a second set_value would throw when
    // several threads arrive here.
    if (!held->told.exchange(true)) held->reached_once.set_value();
    while (!held->release.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A stop request cannot be taken back, so after the release later matching operations pass
    // without waiting.
    return std::nullopt;
  };
}

}  // namespace vm::test
