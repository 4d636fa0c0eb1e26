#include "doubles/storage/faulty_storage.h"

#include <thread>

namespace vm::test {

StorageResult<void> FaultyStorage::put(std::string_view key, Bytes data) const {
  if (auto e = before(Op::Put, key)) return std::unexpected(*e);
  return inner_->put(key, std::move(data));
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

FaultyStorage::Script fail_on(FaultyStorage::Op op, std::string key, StorageError error) {
  return [op, key = std::move(key), error = std::move(error)](FaultyStorage::Op o,
                                                              std::string_view k) -> std::optional<StorageError> {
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

}  // namespace vm::test
