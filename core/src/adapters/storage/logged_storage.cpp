/*
 * Forwards storage calls to the wrapped storage, with a local Call in each operation bracketing
 * the forwarded call. Building the Call writes the record and opens the span, and leaving the
 * method closes the span after the result has been made. Keys, prefixes and folders pass through
 * text() first, so one quoting choice governs them all. No state changes between calls.
 */
#include "adapters/storage/logged_storage.h"

#include <string>

#include "api_types/debug_quoted.h"
#include "log/log.h"

namespace vm {
namespace {

// One call: its record is written before its span opens, so that the record's line does
// not repeat its fields in the span.
class Call {
 public:
  // begin() runs while the arguments of span_ are evaluated, hence before the span exists. The
  // list behind `fields` lasts only until the statement building the Call ends.
  Call(std::string_view target, std::string_view name, std::initializer_list<log::Field> fields)
      : span_(begin(target, name, fields), fields) {}

 private:
  // Handing back the name lets the record be written inside the initializer of span_.
  static std::string begin(std::string_view target, std::string_view name, std::initializer_list<log::Field> fields) {
    log::info(target, name, fields);
    return std::string(name);
  }

  log::Span span_;
};

}  // namespace

std::string LoggedStorage::text(std::string_view key) const {
  return log_.quote_keys ? debug_quoted(key) : std::string(key);
}

StorageResult<void> LoggedStorage::put(std::string_view key, Bytes data) const {
  // The size must be read here, since the next statement moves `data` away.
  Call call(log_.target, "put", {{"key", text(key)}, {"size", std::to_string(data.size())}});
  return storage_->put(key, std::move(data));
}

StorageResult<void> LoggedStorage::put_view(std::string_view key, std::span<const std::uint8_t> data) const {
  Call call(log_.target, "put", {{"key", text(key)}, {"size", std::to_string(data.size())}});
  return storage_->put_view(key, data);
}

StorageResult<Bytes> LoggedStorage::get(std::string_view key) const {
  Call call(log_.target, "get", {{"key", text(key)}});
  return storage_->get(key);
}

StorageResult<void> LoggedStorage::get_into(std::string_view key, Bytes& out) const {
  Call call(log_.target, "get", {{"key", text(key)}});
  return storage_->get_into(key, out);
}

StorageResult<std::unique_ptr<StreamedPut>> LoggedStorage::begin_put(std::string_view key,
                                                                     std::optional<std::uint64_t> total) const {
  // This span closes when begin_put returns, so later writes to the returned StreamedPut run
  // outside it. `total` is passed on but not logged.
  Call call(log_.target, "begin_put", {{"key", text(key)}});
  return storage_->begin_put(key, total);
}

StorageResult<void> LoggedStorage::remove(std::string_view key) const {
  Call call(log_.target, "delete", {{"key", text(key)}});
  return storage_->remove(key);
}

StorageResult<std::vector<std::string>> LoggedStorage::list(std::string_view prefix) const {
  Call call(log_.target, "list", {{"prefix", text(prefix)}});
  return storage_->list(prefix);
}

StorageResult<bool> LoggedStorage::exists(std::string_view key) const {
  Call call(log_.target, "exists", {{"key", text(key)}});
  return storage_->exists(key);
}

StorageResult<std::vector<StorageEntry>> LoggedStorage::list_entries(std::string_view folder) const {
  Call call(log_.target, "list_entries", {{"folder", text(folder)}});
  return storage_->list_entries(folder);
}

StorageResult<std::size_t> LoggedStorage::remove_unfinished_puts(std::string_view prefix,
                                                                 std::chrono::system_clock::time_point before) const {
  Call call(log_.target, "remove_unfinished_puts", {{"prefix", text(prefix)}});
  return storage_->remove_unfinished_puts(prefix, before);
}

}  // namespace vm
