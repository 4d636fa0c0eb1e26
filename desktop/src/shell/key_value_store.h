#pragma once
// Small settings files of the program ("auto-backup.json", "biometric.json"): named JSON
// values kept in memory and written to the file on save(). A store is opened by its file
// name; every open of one name hands out the same shared handle, so what one command sets
// another sees, saved or not. A file that does not exist yet opens empty.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/json/json.h"

namespace vm::desktop {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual std::optional<json::Value> get(std::string_view key) const = 0;
  // Replaces the value of `key` (in memory only).
  virtual void set(std::string_view key, json::Value value) = 0;
  // False when the key was not there.
  virtual bool remove(std::string_view key) = 0;
  // Writes every key to the file; the error text on failure (the file keeps its old content).
  virtual std::expected<void, std::string> save() = 0;
};

class KeyValueStores {
 public:
  virtual ~KeyValueStores() = default;
  // The store of file `name` (a plain file name: no folder, not "." or ".."). A file that
  // does not hold a JSON object (empty, garbage, a folder at the name) is moved aside to
  // "{name}.damaged" with a Warn, and the store opens empty, so the next save replaces it.
  // The error text for a name held by a link, a pipe or anything else that is not a regular
  // file (never waited on), or for a file that cannot be read or moved aside.
  virtual std::expected<std::shared_ptr<KeyValueStore>, std::string> open(std::string_view name) = 0;
};

// Stores as JSON objects in files of one folder (the data directory), created 0700. A save
// writes a new file beside the old one (mode 0600), flushes it to the disk and renames it
// over the old one, so that a save cut short leaves the old file whole. Thread-safe.
class FileKeyValueStores final : public KeyValueStores {
 public:
  explicit FileKeyValueStores(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::expected<std::shared_ptr<KeyValueStore>, std::string> open(std::string_view name) override;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KeyValueStore>, std::less<>> open_;
};

// Writes `bytes` to `target` through a unique temporary file in its folder: written, flushed
// to the disk (fsync), renamed over the target, the folder flushed. Mode 0600. The error
// text names the step that failed; the target is then untouched.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vm::desktop
