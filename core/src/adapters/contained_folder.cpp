#include "adapters/contained_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "api_types/hex.h"
#include "base/error_cause.h"
#include "domain/random.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kTempFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::atomic<bool> unnamed_restored_files{true};

// A file made without a name is given one through its entry in /proc.
bool can_name_unnamed_files() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc;
}

bool lacks_unnamed_files(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

// Gives the unnamed file `fd` the name `name` in `dir`, never replacing what stands there: 0
// or the errno (EEXIST when the name is taken).
int link_unnamed_at(int fd, int dir, const std::string& name) {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

StorageError io_error(int code) { return storage_error_from_display({code, std::generic_category()}); }

bool is_link(int parent, const std::string& name) {
  struct stat st {};
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

StorageError passes_a_link(const fs::path& where) {
  return StorageError::validation("restore destination path passes through a symbolic link: " + where.string());
}

// Fixed in length, so that it fits wherever the longest name of a file fits.
std::string temporary_name() {
  std::array<std::uint8_t, 8> bytes{};
  fill_os_random(bytes);
  return ".vaultmere-" + hex_encode(bytes) + ".tmp";
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kStem = ".vaultmere-";
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() != kStem.size() + 16 + kEnd.size() || !name.starts_with(kStem) || !name.ends_with(kEnd)) return false;
  auto digits = name.substr(kStem.size(), 16);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Locks a temporary file just made as in use. False when a sweep removed it between its
// creation and the lock (the sweep holds its lock while it unlinks, so the name is gone
// once the lock is had); a file system without locks keeps every file in use.
bool hold_as_in_use(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return true;
  }
  struct stat st {};
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

// Removes the temporary files in `dir` whose writer is gone: no lock is held on them.
void remove_leftover_temporaries(int dir) {
  std::vector<std::string> names;
  {
    int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* entries = ::fdopendir(listed);
    if (!entries) {
      ::close(listed);
      return;
    }
    while (dirent* entry = ::readdir(entries))
      if (is_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(entries);
  }
  for (const auto& name : names) {
    UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // being written now
    // Still the file that was locked, not one made under the name since.
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino)
      continue;
    ::unlinkat(dir, name.c_str(), 0);
  }
}

// The names of a relative path's parent folders, outermost first.
std::vector<std::string> folder_names(const std::vector<std::string>& missing, const fs::path& relative) {
  std::vector<std::string> names = missing;
  for (const auto& part : relative.parent_path()) names.push_back(part.string());
  return names;
}

}  // namespace

StorageResult<std::shared_ptr<const ContainedFolder>> ContainedFolder::open(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::unexpected(storage_error_from_display(ec));
  fs::path existing = resolved;
  std::vector<std::string> missing;
  while (true) {
    int fd = ::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      return std::shared_ptr<const ContainedFolder>(new ContainedFolder(UniqueFd(fd), resolved, std::move(missing)));
    }
    if (errno != ENOENT || existing == existing.root_path()) return std::unexpected(io_error(errno));
    missing.insert(missing.begin(), existing.filename().string());
    existing = existing.parent_path();
  }
}

void allow_unnamed_restored_files(bool allowed) { unnamed_restored_files.store(allowed, std::memory_order_relaxed); }

void ContainedFolder::sweep_once(const std::string& key, int dir) const {
  {
    std::lock_guard lock(mutex_);
    if (!swept_.insert(key).second) return;
  }
  remove_leftover_temporaries(dir);
}

ContainedFolder::SharedFd ContainedFolder::cached(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = open_.find(key);
  if (found == open_.end()) return nullptr;
  found->second.used = ++clock_;
  return found->second.fd;
}

void ContainedFolder::keep_open(const std::string& key, SharedFd fd) const {
  std::lock_guard lock(mutex_);
  if (open_.size() >= kFoldersKeptOpen && !open_.contains(key)) {
    auto oldest = std::ranges::min_element(open_, {}, [](const auto& entry) { return entry.second.used; });
    open_.erase(oldest);
  }
  open_[key] = {std::move(fd), ++clock_};
}

void ContainedFolder::forget(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const std::string below = key + "/";
  auto gone = [&](const std::string& k) { return k == key || k.starts_with(below); };
  std::erase_if(open_, [&](const auto& entry) { return gone(entry.first); });
  std::erase_if(unsynced_, [&](const auto& entry) { return gone(entry.first); });
  std::erase_if(swept_, gone);
}

int ContainedFolder::make_folder(const SharedFd& parent, const std::string& name, const std::string& key) const {
  // Under the lock: a writer that finds the folder afterwards and then asks what is unsynced
  // learns of it.
  std::lock_guard lock(mutex_);
  if (::mkdirat(parent->get(), name.c_str(), 0700) != 0) return errno;
  unsynced_[key] = {parent, ++clock_};
  return 0;
}

std::vector<std::pair<std::string, ContainedFolder::Unsynced>> ContainedFolder::unsynced_among(
    const std::vector<std::string>& keys) const {
  std::vector<std::pair<std::string, Unsynced>> found;
  std::lock_guard lock(mutex_);
  if (unsynced_.empty()) return found;
  for (const auto& key : keys)
    if (auto it = unsynced_.find(key); it != unsynced_.end()) found.emplace_back(key, it->second);
  return found;
}

void ContainedFolder::synced(const std::string& key, std::uint64_t made) const {
  std::lock_guard lock(mutex_);
  if (auto it = unsynced_.find(key); it != unsynced_.end() && it->second.made == made) unsynced_.erase(it);
}

bool ContainedFolder::holds(const fs::path& relative) const {
  auto names = folder_names(missing_, relative);
  std::string key;
  for (const auto& name : names) key = key.empty() ? name : key + "/" + name;
  SharedFd at = names.empty() ? fd_ : cached(key);
  UniqueFd held;
  int parent = at ? at->get() : fd_->get();
  if (!at) {
    for (const auto& name : names) {
      held.reset(::openat(parent, name.c_str(), kFolderFlags));
      if (!held) return false;
      parent = held.get();
    }
  }
  struct stat st {};
  return ::fstatat(parent, relative.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

ContainedFile::ContainedFile(std::shared_ptr<const ContainedFolder> folder, fs::path relative, Placement placement)
    : folder_(std::move(folder)),
      relative_(std::move(relative)),
      name_(relative_.filename().string()),
      placement_(std::move(placement)) {}

StorageResult<void> ContainedFile::walk(const std::vector<std::string>& names, bool use_kept) {
  std::size_t from = 0;
  SharedFd at = folder_->fd_;
  if (use_kept) {
    for (std::size_t i = names.size(); i > 0; --i) {
      if (auto kept = folder_->cached(keys_[i - 1])) {
        at = std::move(kept);
        from = i;
        break;
      }
    }
  }
  for (std::size_t i = from; i < names.size(); ++i) {
    const std::string& name = names[i];
    bool made = false;
    int fd = ::openat(at->get(), name.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT) {
      if (int code = folder_->make_folder(at, name, keys_[i]); code == 0)
        made = true;
      else if (code != EEXIST)
        return std::unexpected(io_error(code));
      fd = ::openat(at->get(), name.c_str(), kFolderFlags);
    }
    if (fd < 0) {
      int code = errno;
      if (is_link(at->get(), name)) {
        // Named in errors: the walk starts at the deepest folder that existed.
        fs::path walked = folder_->path_;
        for (std::size_t m = 0; m < folder_->missing_.size(); ++m) walked = walked.parent_path();
        for (std::size_t m = 0; m <= i; ++m) walked /= names[m];
        return std::unexpected(passes_a_link(walked));
      }
      return std::unexpected(io_error(code));
    }
    auto opened = std::make_shared<const UniqueFd>(fd);
    folder_->keep_open(keys_[i], opened);
    folders_.push_back({opened, at, name, keys_[i], made});
    at = std::move(opened);
  }
  dir_ = std::move(at);
  return {};
}

int ContainedFile::create_unnamed(int dir) {
  if (!unnamed_restored_files.load(std::memory_order_relaxed) ||
      !folder_->unnamed_files_.load(std::memory_order_relaxed) || !can_name_unnamed_files())
    return EOPNOTSUPP;
  file_.reset(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file_) {
    unnamed_ = true;
    return 0;
  }
  int code = errno;
  // This file system has no unnamed files: the temporary name from now on.
  if (lacks_unnamed_files(code)) folder_->unnamed_files_.store(false, std::memory_order_relaxed);
  return code;
}

int ContainedFile::create_named(int dir) {
  // Another name on the rare clash: what stands there is someone else's; and again when a
  // sweep took the file before it was locked.
  int code = EEXIST;
  for (int attempt = 0; attempt < 4 && !file_; ++attempt) {
    temp_name_ = temporary_name();
    file_.reset(::openat(dir, temp_name_.c_str(), kTempFlags, 0600));
    if (!file_) {
      code = errno;
      if (code != EEXIST) break;
    } else if (!hold_as_in_use(file_.get())) {
      file_.reset();
      code = ENOENT;
    }
  }
  return file_ ? 0 : code;
}

StorageResult<void> ContainedFile::open() {
  if (file_) return {};
  const auto names = folder_names(folder_->missing_, relative_);
  keys_.clear();
  for (const auto& name : names) keys_.push_back(keys_.empty() ? name : keys_.back() + "/" + name);
  // A folder kept open may have been removed since (a failed file takes the folders it made):
  // then the walk is made again from the top.
  for (bool use_kept : {true, false}) {
    auto walked = walk(names, use_kept);
    const bool from_kept = use_kept && folders_.size() < names.size();
    if (!walked) {
      if (!from_kept || io_error_code(walked.error().source()) != std::errc::no_such_file_or_directory) return walked;
    } else {
      int dir = folder_fd();
      folder_->sweep_once(keys_.empty() ? std::string() : keys_.back(), dir);
      int code = create_unnamed(dir);
      // A kept folder removed since takes no unnamed file (EPERM) and no named one (ENOENT).
      if (code == EPERM && from_kept)
        code = ENOENT;
      else if (code != 0 && (lacks_unnamed_files(code) || code == EPERM))
        code = create_named(dir);
      if (code == 0) {
        created_ = true;
        return {};
      }
      if (code != ENOENT || !from_kept) return std::unexpected(io_error(code));
    }
    // The walk from the top opens every folder of the way anew and keeps those instead.
    drop_folders();
  }
  return std::unexpected(io_error(ENOENT));
}

StorageResult<void> ContainedFile::append(std::span<const std::uint8_t> data) {
  if (auto opened = open(); !opened) return opened;
  if (!write_all(file_.get(), data.data(), data.size())) return std::unexpected(io_error(errno));
  written_ += data.size();
  // Start writing back what is there, so that the sync at the end has little left to do.
  constexpr std::uint64_t kWritebackStep = 16 << 20;
  // Ranges this far behind have had time to reach the disk; waiting for them keeps what is
  // dirty of the file (and so the final sync) small, where the kernel would otherwise stall
  // the writes at a moment of its choosing.
  constexpr std::uint64_t kWritebackLag = 64 << 20;
  if (written_ - flushed_ >= kWritebackStep) {
    ::sync_file_range(file_.get(), static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
    if (flushed_ >= waited_ + kWritebackLag + kWritebackStep) {
      std::uint64_t behind = flushed_ - kWritebackLag;
      ::sync_file_range(file_.get(), static_cast<off_t>(waited_), static_cast<off_t>(behind - waited_),
                        SYNC_FILE_RANGE_WAIT_BEFORE);
      waited_ = behind;
    }
  }
  return {};
}

int ContainedFile::rename_without_replacing(int dir, const std::string& name) const {
  if (::renameat2(dir, temp_name_.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system without the flag: a link is made only where nothing stands.
  if (::linkat(dir, temp_name_.c_str(), dir, name.c_str(), 0) == 0) {
    ::unlinkat(dir, temp_name_.c_str(), 0);
    return 0;
  }
  return errno;
}

// The records carry no permission bits: a file replaced keeps its own, a new one stays 0600.
int ContainedFile::take_modes_of(int dir, const std::string& name) const {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      ::fchmod(file_.get(), st.st_mode & 0777) != 0)
    return errno;
  return 0;
}

StorageResult<void> ContainedFile::seal() {
  if (sealed_) return {};
  if (auto opened = open(); !opened) return opened;
  int dir = folder_fd();
  int code = 0;
  if (::fsync(file_.get()) != 0) code = errno;
  // After the last write, which would set the time again.
  if (code == 0 && placement_.modified) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, *placement_.modified};
    if (::futimens(file_.get(), times) != 0) code = errno;
  }
  if (unnamed_) {
    // It stays open to be named; what it replaces, if anything, is known once it is.
    if (code != 0) return std::unexpected(io_error(code));
    sealed_ = true;
    return {};
  }
  if (code == 0 && placement_.on_clash == OnClash::Replace) code = take_modes_of(dir, name_);
  // The lock lives on the open file, not the descriptor: a copy holds it until the file
  // has its name, so that no sweep takes it in between.
  in_use_.reset(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
  if (!file_.reset() && code == 0) code = errno;
  if (code != 0) return std::unexpected(io_error(code));
  sealed_ = true;
  return {};
}

int ContainedFile::name_unnamed(int dir, const std::string& name) {
  int code = link_unnamed_at(file_.get(), dir, name);
  if (code != EEXIST || placement_.on_clash != OnClash::Replace) return code;
  // Something stands at the name: the file goes over it as a named one does, through a name
  // of its own and a rename. Locked first, so that no sweep takes it in between.
  if ((code = take_modes_of(dir, name)) != 0) return code;
  while (::flock(file_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) break;
  }
  code = EEXIST;
  for (int attempt = 0; attempt < 4 && code == EEXIST; ++attempt) {
    temp_name_ = temporary_name();
    code = link_unnamed_at(file_.get(), dir, temp_name_);
  }
  if (code != 0) return code;
  unnamed_ = false;  // discard() removes the name if the rename fails
  return ::renameat(dir, temp_name_.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
}

StorageResult<Committed> ContainedFile::commit(const std::function<void(int folder)>& sync_folder) {
  if (auto sealed = seal(); !sealed) return std::unexpected(std::move(sealed.error()));
  int dir = folder_fd();
  int code = 0;
  // Let go once the file has its name, or is dropped.
  UniqueFd in_use = std::move(in_use_);

  Committed done{name_};
  auto take = [&](const std::string& name) {
    if (unnamed_) return name_unnamed(dir, name);
    if (placement_.on_clash == OnClash::Replace)
      return ::renameat(dir, temp_name_.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
    return rename_without_replacing(dir, name);
  };
  code = take(name_);
  for (std::uint32_t n = 1; code == EEXIST && placement_.on_clash == OnClash::NextName && placement_.other_name; ++n) {
    std::string other = placement_.other_name(n);
    if (other.empty()) break;
    code = take(other);
    if (code == 0) done.name = std::move(other);
  }
  if (code == EEXIST && placement_.on_clash == OnClash::Keep) {
    done.name.reset();
    code = 0;
  } else if (code != 0) {
    return std::unexpected(io_error(code));
  }
  if (!done.name) return done;  // discard() removes the temporary file
  committed_ = true;
  file_.reset();  // an unnamed file, open until it had its name
  // The rename has happened; a file system that cannot sync a folder keeps it all the same.
  auto sync = [&](int folder) {
    if (sync_folder)
      sync_folder(folder);
    else
      ::fsync(folder);
  };
  // A folder made on the way, by this file or one beside it, is only there after a crash once
  // its parent is synced.
  for (const auto& [key, unsynced] : folder_->unsynced_among(keys_)) {
    sync(unsynced.parent->get());
    folder_->synced(key, unsynced.made);
  }
  sync(dir);
  return done;
}

void ContainedFile::discard() {
  if (committed_) return;
  file_.reset();
  in_use_.reset();
  // An unnamed file goes with its descriptor.
  if (created_ && !unnamed_) ::unlinkat(folder_fd(), temp_name_.c_str(), 0);
  created_ = false;
  drop_folders();
}

void ContainedFile::drop_folders() {
  while (!folders_.empty()) {
    Opened last = std::move(folders_.back());
    folders_.pop_back();
    if (last.made && ::unlinkat(last.parent->get(), last.name.c_str(), AT_REMOVEDIR) == 0) folder_->forget(last.key);
  }
  dir_.reset();
}

}  // namespace vm
