#include "shell/key_value_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "adapters/posix_file.h"
#include "shell/atomic_file.h"
#include "shell/store_text.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::strerror(err); }

class FileStore final : public KeyValueStore {
 public:
  FileStore(fs::path path, json::Value::Object members) : path_(std::move(path)), members_(std::move(members)) {}

  std::optional<json::Value> get(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    for (const auto& m : members_)
      if (m.key == key) return m.value;
    return std::nullopt;
  }

  void set(std::string_view key, json::Value value) override {
    std::lock_guard lock(mutex_);
    for (auto& m : members_)
      if (m.key == key) {
        m.value = std::move(value);
        return;
      }
    members_.push_back({std::string(key), std::move(value)});
  }

  bool remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    return std::erase_if(members_, [&](const json::Member& m) { return m.key == key; }) > 0;
  }

  std::expected<void, std::string> save() override {
    // Held through the write, so that two saves of one store land in the order they began.
    std::lock_guard lock(mutex_);
    std::error_code ec;
    fs::path folder = path_.parent_path();
    if (!fs::exists(folder, ec)) {
      if (auto made = create_private_folders(folder))
        return std::unexpected("cannot create " + folder.string() + ": " + made.message());
    }
    return write_file_atomically(path_, json::to_json(json::Value(members_)));
  }

 private:
  fs::path path_;
  mutable std::mutex mutex_;
  json::Value::Object members_;
};

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes) {
  auto next = AtomicReplacement::create(target, 0600);
  if (!next) return std::unexpected(next.error());
  if (auto written = next->write(bytes); !written) return written;
  return next->commit();
}

std::expected<std::shared_ptr<KeyValueStore>, std::string> FileKeyValueStores::open(std::string_view name) {
  if (!is_plain_file_name(name)) return std::unexpected("invalid store name: " + std::string(name));
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(name); it != open_.end()) return it->second;

  fs::path path = folder_ / std::string(name);
  json::Value::Object members;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected("cannot read " + path.string());
    auto read = read_store_text(text.str());
    if (!read) return std::unexpected("cannot read " + path.string() + ": " + read.error());
    members = std::move(*read);
  } else {
    std::error_code ec;
    if (fs::exists(path, ec) || (ec && ec != std::errc::no_such_file_or_directory))
      return std::unexpected("cannot open " + path.string() + ": " + errno_text(errno));
  }
  auto store = std::make_shared<FileStore>(std::move(path), std::move(members));
  open_.emplace(std::string(name), store);
  return store;
}

}  // namespace vm::desktop
