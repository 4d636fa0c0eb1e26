#pragma once
// LoggedStorage: a storage that logs each call made to the one it wraps, the same way for
// every kind it is put on. A call is one Info record in the kind's log target, named after
// the operation and with its fields, written as it begins; the call then runs inside a span
// of that name and those fields, which the wrapped kind's own records carry. Nothing else is
// written: the result, an error included, is handed back as it came.
//
//   operation                       record and span   fields
//   put, put_view                   put               key, size (bytes given)
//   get, get_into                   get               key
//   remove                          delete            key
//   list                            list              prefix
//   exists                          exists            key
//   begin_put                       begin_put         key (its writes and finish log nothing)
//   list_entries                    list_entries      folder
//   remove_unfinished_puts          remove_unfinished_puts   prefix
//
// Keys, prefixes and folders are the only texts written: never an object's bytes or anything
// of a credential. The factory puts it on the local folder and SFTP kinds.
#include <memory>
#include <string_view>

#include "ports/storage.h"

namespace vm {

// How one kind's calls are written.
struct StorageCallLog {
  std::string_view target;  // the kind's adaptor's target; it outlives the storage
  bool quote_keys = false;  // keys in quoted form (debug_quoted) rather than as they are
};

class LoggedStorage final : public StoragePort {
 public:
  LoggedStorage(std::unique_ptr<StoragePort> storage, StorageCallLog log) : storage_(std::move(storage)), log_(log) {}

  StorageResult<void> put(std::string_view key, Bytes data) const override;
  StorageResult<void> put_view(std::string_view key, std::span<const std::uint8_t> data) const override;
  StorageResult<Bytes> get(std::string_view key) const override;
  StorageResult<void> get_into(std::string_view key, Bytes& out) const override;
  StorageResult<std::unique_ptr<StreamedPut>> begin_put(std::string_view key,
                                                        std::optional<std::uint64_t> total = {}) const override;
  StorageResult<void> remove(std::string_view key) const override;
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override;
  StorageResult<bool> exists(std::string_view key) const override;
  StorageResult<std::vector<StorageEntry>> list_entries(std::string_view folder) const override;
  StorageResult<std::size_t> remove_unfinished_puts(std::string_view prefix,
                                                    std::chrono::system_clock::time_point before) const override;

  // The storage it wraps.
  const StoragePort& wrapped() const { return *storage_; }

 private:
  std::string text(std::string_view key) const;

  std::unique_ptr<StoragePort> storage_;
  StorageCallLog log_;
};

}  // namespace vm
