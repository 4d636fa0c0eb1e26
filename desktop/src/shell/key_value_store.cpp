/*
 * Keeps JSON settings in memory, one store per file name, and writes a store back whole on save.
 * Opening a name checks it, then returns the handle already in the map or reads the file, moves
 * damaged content aside and registers a new store. After that the file is not read again, so edits
 * made to it from outside are overwritten by the next save. The map and each store have their own
 * mutex, and the map's shared handles keep the stores alive as long as their FileKeyValueStores.
 */
#include "shell/key_value_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "adapters/posix_file.h"
#include "log/log.h"
#include "shell/atomic_file.h"
#include "shell/store_text.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyValueStoreLog = "desktop_lib::shell::key_value_store";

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
    // An error from exists also gives false, so a folder that cannot be examined goes to
    // create_private_folders as well.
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

// The name is joined to the store folder: a slash could lead out of it, and a NUL would cut the
// path short where it is passed on as a C string.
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

namespace {

// Absent and Damaged both end in an empty store, but only Damaged has its entry renamed first.
// Entries that must be left alone, such as links and pipes, come back as an error instead.
enum class Read { Members, Absent, Damaged };
struct ReadStore {
  Read outcome = Read::Absent;
  json::Value::Object members;
  std::string why;  // Damaged: what is wrong with it
};

// The file's members, without ever blocking or following a link: a pipe or a device at the
// name would hold the command up for good, a link would read (and later replace) a file
// elsewhere. The error text for such an entry.
std::expected<ReadStore, std::string> read_store(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the messages below may change errno.
    int err = errno;
    if (err == ENOENT) return ReadStore{};
    if (err == ELOOP) return std::unexpected("cannot open " + path.string() + ": it is a symbolic link, not a file");
    return std::unexpected("cannot open " + path.string() + ": " + errno_text(err));
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("cannot open " + path.string() + ": " + errno_text(errno));
  // A folder opens read-only without an error, so it has to be recognised here. It counts as
  // damaged, which lets open rename it, while a pipe or a device is refused.
  if (S_ISDIR(st.st_mode)) return ReadStore{Read::Damaged, {}, "a folder"};
  if (!S_ISREG(st.st_mode)) return std::unexpected("cannot open " + path.string() + ": not a regular file");
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + path.string() + ": " + errno_text(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto members = read_store_text(text);
  if (!members) return ReadStore{Read::Damaged, {}, members.error()};
  return ReadStore{Read::Members, std::move(*members), {}};
}

}  // namespace

std::expected<std::shared_ptr<KeyValueStore>, std::string> FileKeyValueStores::open(std::string_view name) {
  if (!is_plain_file_name(name)) return std::unexpected("invalid store name: " + std::string(name));
  // Held through the read and the emplace, so that two first opens of one name cannot build two
  // stores whose saves would overwrite each other.
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(name); it != open_.end()) return it->second;

  fs::path path = folder_ / std::string(name);
  auto read = read_store(path);
  // Nothing is registered on an error, so a later open of this name tries the file again.
  if (!read) return std::unexpected(read.error());
  if (read->outcome == Read::Damaged) {
    // Kept for a look by hand; the next save writes a new store at the name.
    fs::path aside = path;
    // Appends to the file name without a separator: "biometric.json" becomes
    // "biometric.json.damaged" in the same folder.
    aside += ".damaged";
    if (::rename(path.c_str(), aside.c_str()) != 0)
      return std::unexpected("cannot read " + path.string() + " (" + read->why +
                             ") nor move it aside: " + errno_text(errno));
    log::warn(kKeyValueStoreLog, "Settings store could not be read and was moved aside",
              {{"path", path.string()}, {"moved_to", aside.string()}, {"error", read->why}});
  }
  auto store = std::make_shared<FileStore>(std::move(path), std::move(read->members));
  open_.emplace(std::string(name), store);
  return store;
}

}  // namespace vm::desktop
