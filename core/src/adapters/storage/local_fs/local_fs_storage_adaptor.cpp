#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

#include "adapters/file_replacement.h"
#include "adapters/posix_file.h"
#include "adapters/storage/local_fs/folder_syncs.h"
#include "api_types/debug_quoted.h"
#include "domain/utf8.h"
#include "log/log.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartialPrefix = ".vaultmere-partial-";

StorageError refused(std::string_view what, std::string_view key) {
  return StorageError::validation("invalid storage " + std::string(what) + ": " + debug_quoted(key) +
                                  " must stay inside the storage folder");
}

std::string partial_name() {
  thread_local std::mt19937_64 rng(std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32));
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return std::string(kPartialPrefix) + buf;
}

// `root / key` for a key that stays inside the root, joined as text.
std::string object_path(const fs::path& root, std::string_view key) {
  const std::string& base = root.native();
  std::string path;
  path.reserve(base.size() + 1 + key.size());
  path.append(base);
  if (!base.empty() && base.back() != '/') path.push_back('/');
  path.append(key);
  return path;
}

bool refuses_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

std::atomic<bool> unnamed_files_allowed{true};

// Writes `data` under a temporary name beside `path`, syncs it, renames it over `path` and
// syncs the folder, so that `path` names either the old object or the whole new one, and
// the new one is on disk before this returns. Writers into one folder share folder syncs.
std::error_code write_named(const fs::path& dir, const fs::path& path, std::span<const std::uint8_t> data) {
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / partial_name();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return last_os_error();
  }
  if (fd < 0) return last_os_error();
  FileReplacement next(UniqueFd(fd), std::move(tmp), path);
  if (auto written = next.write(data, FileSync::Data); !written) return written.error().error;
  if (auto committed = next.commit(sync_folder); !committed) return committed.error().error;
  return {};
}

// Gives the unnamed file `fd` the name `to`; false (errno set) when it cannot.
bool link_unnamed(int fd, const std::string& to) {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  // Without /proc the descriptor itself can be linked, where the process may.
  if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return true;
  return false;
}

// The folder part of an object's path, as fs::path's parent_path gives it.
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Writes `data` to the new file `fd` from its start. The whole blocks of a large object go
// past the page cache when its bytes start on a block boundary (a pool's buffer): copying
// them into the cache took more processor time than hashing and encrypting them, and a backup
// does not read its objects back. The rest, and every write a file system refuses to take
// that way, go through the cache as before; the caller's sync covers both alike.
bool write_new_file(int fd, std::span<const std::uint8_t> data) {
  constexpr std::size_t kBlock = 4096;  // the largest logical block of common disks
  constexpr std::size_t kLargeObject = 256 * 1024;
  std::size_t done = 0;
  const std::size_t whole_blocks = data.size() / kBlock * kBlock;
  const bool large = data.size() >= kLargeObject && reinterpret_cast<std::uintptr_t>(data.data()) % kBlock == 0;
  const int flags = large ? ::fcntl(fd, F_GETFL) : -1;
  if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
    while (done < whole_blocks) {
      ssize_t n = ::write(fd, data.data() + done, whole_blocks - done);
      if (n < 0 && errno == EINTR) continue;
      // EINVAL: this file system wants another alignment; nothing of that write was taken.
      if (n < 0 && errno != EINVAL) return false;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
      if (done % kBlock != 0) break;
    }
    if (::fcntl(fd, F_SETFL, flags) != 0) return false;
  }
  return write_all(fd, data.data() + done, data.size() - done);
}

// The same outcome as write_named with one entry change in the folder instead of two: the
// file is written and synced before it has a name, so no name ever shows a partial object
// and a crash leaves nothing behind. Nothing (and `refused` set) when the file system has
// no unnamed files; the caller then writes under a temporary name.
std::error_code write_unnamed(const std::string& dir, const std::string& path, std::span<const std::uint8_t> data,
                              bool& refused) {
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) {
    if (!refuses_unnamed_files(errno)) return last_os_error();
    refused = true;
    return {};
  }
  if (!write_new_file(fd.get(), data) || ::fdatasync(fd.get()) != 0) return last_os_error();
  if (!link_unnamed(fd.get(), path)) {
    if (errno != EEXIST) {
      if (errno != ENOENT && errno != EPERM) return last_os_error();
      refused = true;
      return {};
    }
    // An object holds the key already. A put replaces it (a stale object is rewritten under
    // a fresh nonce), and the key must name the old or the new object at every moment, also
    // across a crash: link under a temporary name, then rename over the key.
    std::string tmp;
    bool linked = false;
    for (int attempt = 0; attempt < 8 && !linked; ++attempt) {
      tmp = dir + "/" + partial_name();
      linked = link_unnamed(fd.get(), tmp);
      if (!linked && errno != EEXIST) return last_os_error();
    }
    if (!linked) return last_os_error();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      auto ec = last_os_error();
      ::unlink(tmp.c_str());
      return ec;
    }
  }
  if (!fd.reset()) return last_os_error();
  return sync_folder(dir);
}

// `path` is a plain string: a path object splits itself into its components, each with a
// block of its own, several times for every object written.
std::error_code write_atomically(const std::string& path, std::span<const std::uint8_t> data) {
  std::string dir = folder_of(path);
  if (unnamed_files_allowed.load(std::memory_order_relaxed)) {
    bool refused = false;
    auto ec = write_unnamed(dir, path, data, refused);
    if (!refused) return ec;
  }
  return write_named(fs::path(dir), fs::path(path), data);
}

constexpr std::string_view kLocalStorageName = "Local folder";

StorageError not_a_file(const fs::path& path) {
  return StorageError::internal("storage object is not a regular file: " + path.string());
}

// Reads the whole object at `path` into `out` from its front. Only a regular file is read,
// never through a link and never waiting on a pipe or a device, and never more than a get
// may hold: a hostile or broken folder cannot hang a read or fill memory. The room `out`
// already has is reused (growing a vector zeroes the new part, and fresh pages fault in),
// so a caller reading object after object into one buffer pays for its room once.
StorageResult<void> read_object(const fs::path& path, Bytes& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    auto ec = last_os_error();
    if (ec == std::errc::no_such_file_or_directory)
      return std::unexpected(StorageError::not_found("chunk not found: " + path.string(), make_io_cause(ec)));
    if (ec == std::errc::too_many_symbolic_link_levels) return std::unexpected(not_a_file(path));
    return std::unexpected(StorageError::internal("failed to read chunk from " + path.string(), make_io_cause(ec)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(
        StorageError::internal("failed to read chunk from " + path.string(), make_io_cause(last_os_error())));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(StorageError::internal("failed to read chunk from " + path.string(),
                                                  make_io_cause(std::make_error_code(std::errc::is_a_directory))));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file(path));
  if (st.st_size > static_cast<off_t>(kMaxGetBytes)) return std::unexpected(object_too_large(kLocalStorageName));
  // One byte more than the size sees the end without growing again; the file may still
  // grow while it is read, so the bound holds while reading too.
  std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
  if (out.size() < room) out.resize(room);
  std::size_t at = 0;
  while (true) {
    if (at == out.size()) {
      if (at > kMaxGetBytes) return std::unexpected(object_too_large(kLocalStorageName));
      out.resize(std::min(out.size() * 2, kMaxGetBytes + 1));
    }
    const std::size_t asked = out.size() - at;
    ssize_t r = ::read(fd.get(), out.data() + at, asked);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0)
      return std::unexpected(
          StorageError::internal("failed to read chunk from " + path.string(), make_io_cause(last_os_error())));
    if (r == 0) break;
    at += static_cast<std::size_t>(r);
    // Short, and all the size said: the end, with no second read to hear it.
    if (static_cast<std::size_t>(r) < asked && at == static_cast<std::size_t>(st.st_size)) break;
  }
  out.resize(at);
  return {};
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

StorageResult<void> local_walk_dir(const fs::path& dir, const std::string& rel, std::string_view prefix,
                                   std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(StorageError::internal("failed to read directory " + dir.string(), make_io_cause(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // A link is listed as it stands, never walked: one to "/" would walk the whole disk.
    std::error_code st_ec;
    if (fs::is_directory(it->symlink_status(st_ec))) {
      if (auto r = local_walk_dir(it->path(), rel + name + "/", prefix, out); !r) return r;
      continue;
    }
    if (name.starts_with(kPartialPrefix)) continue;
    // File names are bytes; keys are text.
    std::string key = to_utf8_lossy(rel + name);
    if (key.starts_with(prefix)) out.push_back(std::move(key));
  }
  if (ec)
    return std::unexpected(
        StorageError::internal("failed to read directory entry in " + dir.string(), make_io_cause(ec)));
  return {};
}

// A streamed put: the bytes go to a temporary file beside the key as they come and the file
// is renamed over the key at finish, as write_named does with a whole object.
class LocalStreamedPut final : public StreamedPut {
 public:
  explicit LocalStreamedPut(FileReplacement file) : file_(std::move(file)) {}

  StorageResult<void> write(std::span<const std::uint8_t> bytes) override {
    if (ended_) return std::unexpected(failed_write(file_.target()));
    if (auto w = file_.append(bytes); !w) return fail(w.error().error);
    return {};
  }

  StorageResult<void> finish() override {
    if (ended_) return std::unexpected(failed_write(file_.target()));
    if (auto w = file_.write({}, FileSync::Data); !w) return fail(w.error().error);
    if (auto c = file_.commit(sync_folder); !c) return fail(c.error().error);
    ended_ = true;
    return {};
  }

 private:
  static StorageError failed_write(const fs::path& target, std::error_code ec = {}) {
    return StorageError::internal("failed to write object to " + target.string(),
                                  ec ? make_io_cause(ec) : ErrorSource{});
  }
  std::unexpected<StorageError> fail(std::error_code ec) {
    ended_ = true;
    return std::unexpected(failed_write(file_.target(), ec));
  }

  FileReplacement file_;
  bool ended_ = false;  // failed or finished: nothing more is taken
};

// An exclusive temporary file in `dir`, made with its folders when they are missing.
std::error_code open_partial(const fs::path& dir, fs::path& tmp, UniqueFd& fd) {
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = dir / partial_name();
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) break;
    if (errno == ENOENT || errno == ENOTDIR) {
      std::error_code made;
      fs::create_directories(dir, made);
      if (made) return made;
      continue;
    }
    if (errno != EEXIST) return last_os_error();
  }
  return fd ? std::error_code{} : std::make_error_code(std::errc::file_exists);
}

std::chrono::system_clock::time_point modified_time(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

StorageError folder_failure(const fs::path& dir, std::error_code ec) {
  return StorageError::internal("failed to read directory " + dir.string(), make_io_cause(ec));
}

// The folder at `path`, opened without following a link at its last step; nothing (and
// errno) otherwise.
UniqueFd open_folder(int at, const char* path) {
  return UniqueFd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// A folder's path without the trailing "/", through which a link at its last step would be
// followed.
fs::path folder_path(const fs::path& root, std::string_view folder) {
  std::string path = (root / fs::path(std::string(folder))).native();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Calls `each(name, stat)` for every entry of the open folder `dir` but "." and "..", each
// looked at where it stands (a link as a link); an entry gone meanwhile is passed over.
template <class Each>
std::error_code each_entry(UniqueFd dir, Each&& each) {
  const int fd = dir.get();
  DIR* stream = ::fdopendir(fd);
  if (!stream) return last_os_error();
  (void)dir.release();  // the stream closes it
  std::unique_ptr<DIR, int (*)(DIR*)> closing(stream, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) return errno == 0 ? std::error_code{} : last_os_error();
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return last_os_error();
    }
    if (auto ec = each(fd, name, st)) return ec;
  }
}

// Removes the temporary files of puts under the open folder `dir` older than `before`,
// going into its folders (never through a link); `removed` counts them.
std::error_code remove_partials(UniqueFd dir, std::chrono::system_clock::time_point before, std::size_t& removed) {
  return each_entry(std::move(dir), [&](int fd, std::string_view name, const struct stat& st) -> std::error_code {
    std::string entry(name);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd inner = open_folder(fd, entry.c_str());
      if (!inner) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? std::error_code{} : last_os_error();
      return remove_partials(std::move(inner), before, removed);
    }
    if (!S_ISREG(st.st_mode) || !name.starts_with(kPartialPrefix) || modified_time(st) >= before) return {};
    if (::unlinkat(fd, entry.c_str(), 0) != 0) return errno == ENOENT ? std::error_code{} : last_os_error();
    ++removed;
    return {};
  });
}

}  // namespace

bool is_valid_local_key(std::string_view key, bool is_prefix) {
  if (key.find('\0') != std::string_view::npos) return false;
  if (key.empty()) return is_prefix;
  if (key.front() == '/' || key.front() == '\\') return false;
  std::size_t first_end = key.find_first_of("/\\");
  if (key.substr(0, first_end).find(':') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    std::size_t sep = key.find_first_of("/\\", start);
    std::string_view seg = key.substr(start, sep == std::string_view::npos ? sep : sep - start);
    bool last = sep == std::string_view::npos;
    if (seg == "..") return false;
    // A list prefix may end in a separator ("u1/"): only its final segment may be empty.
    if (seg.empty() && !(is_prefix && last)) return false;
    if (last) return true;
    start = sep + 1;
  }
}

StorageResult<std::unique_ptr<LocalFsStorageAdaptor>> check_storage_root(std::string_view root) {
  fs::path path{std::string(root)};
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status))
    return std::unexpected(StorageError::not_found("storage directory does not exist: " + std::string(root)));
  if (!fs::is_directory(status))
    return std::unexpected(StorageError::internal("storage path is not a directory: " + std::string(root)));
  return std::make_unique<LocalFsStorageAdaptor>(std::move(path));
}

std::error_code write_connection_test_marker(const fs::path& root) {
  fs::path marker = root / kLocalConnectionTestMarker;
  // A marker an interrupted test left would block the folder for good. Unlinking removes a
  // name only, never writes through it (a hard link, a symbolic link, a pipe), and fails on
  // a folder, which then stays and fails the create below.
  (void)::unlink(marker.c_str());
  // O_EXCL: an entry that appears in between, even a plain file, may be another file's
  // second name, and writing it would write that file.
  UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return last_os_error();
  constexpr std::string_view content = "test";
  if (!write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(content.data()), content.size()))
    return last_os_error();
  if (!fd.reset()) return last_os_error();
  // A marker that stays behind does not make the folder less writable.
  (void)::unlink(marker.c_str());
  return {};
}

StorageResult<void> LocalFsStorageAdaptor::put(std::string_view key, Bytes data) const { return put_view(key, data); }

StorageResult<void> LocalFsStorageAdaptor::put_view(std::string_view key, std::span<const std::uint8_t> data) const {
  if (!is_valid_local_key(key)) return std::unexpected(refused("key", key));
  const std::string path = object_path(root_, key);
  auto ec = write_atomically(path, data);
  // The folders are made on demand: after the first object of a folder they are there, and
  // looking for them before every write would cost a lookup each time.
  if ((ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) &&
      fs::path(path).has_parent_path()) {
    std::error_code made;
    fs::create_directories(fs::path(path).parent_path(), made);
    if (made)
      return std::unexpected(
          StorageError::internal("failed to create parent directories for " + path, make_io_cause(made)));
    ec = write_atomically(path, data);
  }
  if (ec) return std::unexpected(StorageError::internal("failed to write chunk to " + path, make_io_cause(ec)));
  log::debug(kLocalFsStorageAdaptorLog, "stored " + std::to_string(data.size()) + " bytes");
  return {};
}

StorageResult<std::unique_ptr<StreamedPut>> LocalFsStorageAdaptor::begin_put(
    std::string_view key, std::optional<std::uint64_t> /*total*/) const {
  if (!is_valid_local_key(key)) return std::unexpected(refused("key", key));
  fs::path path = root_ / fs::path(std::string(key));
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path tmp;
  UniqueFd fd;
  if (auto ec = open_partial(dir, tmp, fd))
    return std::unexpected(StorageError::internal("failed to write object to " + path.string(), make_io_cause(ec)));
  return std::make_unique<LocalStreamedPut>(FileReplacement(std::move(fd), std::move(tmp), std::move(path)));
}

void allow_unnamed_local_files(bool allowed) { unnamed_files_allowed.store(allowed, std::memory_order_relaxed); }

StorageResult<Bytes> LocalFsStorageAdaptor::get(std::string_view key) const {
  Bytes out;
  if (auto got = get_into(key, out); !got) return std::unexpected(std::move(got.error()));
  return out;
}

StorageResult<void> LocalFsStorageAdaptor::get_into(std::string_view key, Bytes& out) const {
  if (!is_valid_local_key(key)) return std::unexpected(refused("key", key));
  return read_object(root_ / fs::path(std::string(key)), out);
}

StorageResult<void> LocalFsStorageAdaptor::remove(std::string_view key) const {
  if (!is_valid_local_key(key)) return std::unexpected(refused("key", key));
  fs::path path = root_ / fs::path(std::string(key));
  if (::unlink(path.c_str()) != 0) {
    auto ec = last_os_error();
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(StorageError::internal("failed to delete chunk at " + path.string(), make_io_cause(ec)));
  }
  return {};
}

StorageResult<std::vector<std::string>> LocalFsStorageAdaptor::list(std::string_view prefix) const {
  if (!is_valid_local_key(prefix, true)) return std::unexpected(refused("prefix", prefix));
  fs::path joined = root_ / fs::path(std::string(prefix));
  std::string_view rel = prefix;
  fs::path dir = joined;
  if (!is_folder(joined)) {
    // Search the folder that holds the prefix's last segment.
    dir = joined.has_parent_path() ? joined.parent_path() : root_;
    auto slash = prefix.rfind('/');
    rel = slash == std::string_view::npos ? std::string_view{} : prefix.substr(0, slash + 1);
  }
  std::string rel_text = fs::path(std::string(rel)).lexically_normal().generic_string();
  if (rel_text == ".") rel_text.clear();
  if (!rel_text.empty() && rel_text.back() != '/') rel_text.push_back('/');

  std::vector<std::string> keys;
  std::error_code ec;
  if (!fs::exists(fs::status(dir, ec)) || ec) return keys;
  if (auto r = local_walk_dir(dir, rel_text, prefix, keys); !r) return std::unexpected(r.error());
  return keys;
}

StorageResult<bool> LocalFsStorageAdaptor::exists(std::string_view key) const {
  if (!is_valid_local_key(key)) return false;
  struct stat st {};
  return ::stat(object_path(root_, key).c_str(), &st) == 0;
}

}  // namespace vm

namespace vm {

StorageResult<std::vector<StorageEntry>> LocalFsStorageAdaptor::list_entries(std::string_view folder) const {
  if (!is_valid_local_key(folder, true) || (!folder.empty() && !folder.ends_with('/')))
    return std::unexpected(refused("folder", folder));
  fs::path dir = folder_path(root_, folder);
  std::vector<StorageEntry> entries;
  UniqueFd fd = open_folder(AT_FDCWD, dir.c_str());
  if (!fd) {
    if (errno == ENOENT) return entries;
    return std::unexpected(folder_failure(dir, last_os_error()));
  }
  auto ec = each_entry(std::move(fd), [&](int, std::string_view name, const struct stat& st) -> std::error_code {
    if (name.starts_with(kPartialPrefix)) return {};
    StorageEntry entry{.key = to_utf8_lossy(std::string(folder) + std::string(name)),
                       .modified = modified_time(st),
                       .is_object = S_ISREG(st.st_mode)};
    if (entry.is_object) entry.size = static_cast<std::uint64_t>(st.st_size);
    entries.push_back(std::move(entry));
    return {};
  });
  if (ec) return std::unexpected(folder_failure(dir, ec));
  return entries;
}

StorageResult<std::size_t> LocalFsStorageAdaptor::remove_unfinished_puts(
    std::string_view prefix, std::chrono::system_clock::time_point before) const {
  if (!is_valid_local_key(prefix, true)) return std::unexpected(refused("prefix", prefix));
  fs::path dir = folder_path(root_, prefix);
  std::size_t removed = 0;
  UniqueFd fd = open_folder(AT_FDCWD, dir.c_str());
  if (!fd) {
    if (errno == ENOENT) return removed;
    return std::unexpected(folder_failure(dir, last_os_error()));
  }
  if (auto ec = remove_partials(std::move(fd), before, removed)) return std::unexpected(folder_failure(dir, ec));
  return removed;
}

}  // namespace vm
