#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "adapters/posix_file.h"
#include "adapters/storage/local_fs/folder_syncs.h"
#include "api_types/debug_quoted.h"
#include "domain/utf8.h"
#include "log/log.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vaultmere_core::adapters::local_fs_storage_adaptor";
constexpr std::string_view kPartialPrefix = ".vaultmere-partial-";

// Opens the operation's span: written once as a record, then carried by the records inside.
class OpSpan {
 public:
  OpSpan(std::string name, std::initializer_list<log::Field> fields) : span_(name) {
    log::info(kTarget, name, fields);
  }

 private:
  log::Span span_;
};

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

// Writes `data` under a temporary name beside `path`, syncs it, renames it over `path` and
// syncs the folder, so that `path` names either the old object or the whole new one, and
// the new one is on disk before this returns. Writers into one folder share folder syncs.
std::error_code write_atomically(const fs::path& path, const Bytes& data) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / partial_name();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return last_os_error();
  }
  if (fd < 0) return last_os_error();
  std::error_code ec;
  if (!write_all(fd, data.data(), data.size()) || ::fdatasync(fd) != 0) ec = last_os_error();
  if (::close(fd) != 0 && !ec) ec = last_os_error();
  if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = last_os_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  return sync_folder(dir);
}

// Reads the whole file into `out` from its front. The room `out` already has is reused
// (growing a vector zeroes the new part, and fresh pages fault in), so a caller reading
// object after object into one buffer pays for its room once.
std::error_code read_all(const fs::path& path, Bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  std::error_code ec;
  struct stat st {};
  // One byte more than the size sees the end without growing again.
  std::size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16;
  if (out.size() < room) out.resize(room);
  std::size_t at = 0;
  while (true) {
    if (at == out.size()) out.resize(out.size() * 2);
    ssize_t r = ::read(fd, out.data() + at, out.size() - at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ec = last_os_error();
    if (r <= 0) break;
    at += static_cast<std::size_t>(r);
  }
  out.resize(at);
  ::close(fd);
  return ec;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

StorageResult<void> walk(const fs::path& dir, const std::string& rel, std::string_view prefix,
                         std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(StorageError::internal("failed to read directory " + dir.string(), make_io_cause(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (is_folder(it->path())) {
      if (auto r = walk(it->path(), rel + name + "/", prefix, out); !r) return r;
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

StorageResult<void> LocalFsStorageAdaptor::put(std::string_view key, Bytes data) const {
  OpSpan span("put", {{"key", debug_quoted(key)}, {"size", std::to_string(data.size())}});
  if (!is_valid_local_key(key)) return std::unexpected(refused("key", key));
  fs::path path = root_ / fs::path(std::string(key));
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(StorageError::internal("failed to create parent directories for " + path.string(),
                                                    make_io_cause(ec)));
  }
  if (auto ec = write_atomically(path, data))
    return std::unexpected(StorageError::internal("failed to write chunk to " + path.string(), make_io_cause(ec)));
  log::debug(kTarget, "stored " + std::to_string(data.size()) + " bytes");
  return {};
}

StorageResult<Bytes> LocalFsStorageAdaptor::get(std::string_view key) const {
  Bytes out;
  if (auto got = get_into(key, out); !got) return std::unexpected(std::move(got.error()));
  return out;
}

StorageResult<void> LocalFsStorageAdaptor::get_into(std::string_view key, Bytes& out) const {
  OpSpan span("get", {{"key", debug_quoted(key)}});
  if (!is_valid_local_key(key)) return std::unexpected(refused("key", key));
  fs::path path = root_ / fs::path(std::string(key));
  if (auto ec = read_all(path, out)) {
    if (ec == std::errc::no_such_file_or_directory)
      return std::unexpected(StorageError::not_found("chunk not found: " + path.string(), make_io_cause(ec)));
    return std::unexpected(StorageError::internal("failed to read chunk from " + path.string(), make_io_cause(ec)));
  }
  return {};
}

StorageResult<void> LocalFsStorageAdaptor::remove(std::string_view key) const {
  OpSpan span("delete", {{"key", debug_quoted(key)}});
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
  OpSpan span("list", {{"prefix", debug_quoted(prefix)}});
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
  if (auto r = walk(dir, rel_text, prefix, keys); !r) return std::unexpected(r.error());
  return keys;
}

StorageResult<bool> LocalFsStorageAdaptor::exists(std::string_view key) const {
  OpSpan span("exists", {{"key", debug_quoted(key)}});
  if (!is_valid_local_key(key)) return false;
  struct stat st {};
  return ::stat((root_ / fs::path(std::string(key))).c_str(), &st) == 0;
}

}  // namespace vm
