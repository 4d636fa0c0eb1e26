/*
 * Walks a folder tree one entry per call of next(), keeping its place on an explicit stack instead
 * of recursing. A directory is returned first and only remembered in pending_; the following call
 * lists it through descend(), which pushes it with its children's metadata already read. That
 * delay lets the caller drop the contents with skip_current_dir(). The top of the stack is the
 * folder whose children are being handed out, and it is popped once they run out.
 */
#include "applications/backup/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vm {
namespace {

std::string os_error(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

WalkEntry::Type type_of(mode_t mode) {
  if (S_ISDIR(mode)) return WalkEntry::Type::Directory;
  if (S_ISREG(mode)) return WalkEntry::Type::File;
  if (S_ISLNK(mode)) return WalkEntry::Type::Symlink;
  return WalkEntry::Type::Other;
}

template <class T>
void copy_stat(const struct stat& st, T& out) {
  out.type = type_of(st.st_mode);
  out.size = static_cast<std::int64_t>(st.st_size);
  out.mtime_seconds = static_cast<long long>(st.st_mtim.tv_sec);
  out.mtime_nanoseconds = static_cast<long>(st.st_mtim.tv_nsec);
}

// A root of "/" gives "/etc" rather than "//etc".
std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

DirectoryWalk::DirectoryWalk(std::string root, bool follow_links)
    : root_(std::move(root)), follow_links_(follow_links) {}

std::optional<WalkError> DirectoryWalk::descend(Folder folder) {
  // Device and inode identify a folder whatever path led to it. The stack holds just the ancestors
  // at this point, so a folder reached through two separate branches is listed twice, and only a
  // real cycle is refused.
  for (const auto& ancestor : stack_) {
    if (ancestor.device == folder.device && ancestor.inode == folder.inode)
      return WalkError{WalkError::Kind::Loop, folder.path,
                       "File system loop found: " + folder.path + " points to an ancestor " + ancestor.path};
  }
  auto unreadable = folder.depth == 0 ? WalkError::Kind::RootUnreadable : WalkError::Kind::FolderUnreadable;
  int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return WalkError{unreadable, folder.path, "Cannot read directory: " + os_error(errno)};
  // On success the DIR owns fd and closedir closes both; only on failure must fd be closed by
  // itself, with errno saved first because close may change it.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return WalkError{unreadable, folder.path, "Cannot read directory: " + os_error(e)};
  }
  int flags = follow_links_ ? 0 : AT_SYMLINK_NOFOLLOW;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      int e = errno;
      if (e == 0) break;
      ::closedir(dir);
      return WalkError{unreadable, folder.path, "Cannot read directory: " + os_error(e)};
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    Child c;
    c.name = d->d_name;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, flags) != 0) {
      // The child keeps its error, and next() reports it when its turn comes, so its siblings are
      // still walked.
      c.error = errno;
    } else {
      copy_stat(st, c);
      c.device = st.st_dev;
      c.inode = st.st_ino;
    }
    folder.children.push_back(std::move(c));
  }
  ::closedir(dir);
  stack_.push_back(std::move(folder));
  return std::nullopt;
}

std::optional<std::expected<WalkEntry, WalkError>> DirectoryWalk::next() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0)
      return std::unexpected(
          WalkError{WalkError::Kind::RootUnreadable, root_, "Error reading metadata: " + os_error(errno)});
    WalkEntry root{root_, 0};
    copy_stat(st, root);
    if (root.type == WalkEntry::Type::Directory) pending_ = Folder{root_, 0, st.st_dev, st.st_ino, {}, 0};
    return root;
  }
  if (pending_) {
    Folder folder = std::move(*pending_);
    // Cleared before the folder is read, so one that fails is reported once and the next call goes
    // on with its siblings.
    pending_.reset();
    if (auto error = descend(std::move(folder))) return std::unexpected(std::move(*error));
  }
  while (!stack_.empty()) {
    Folder& top = stack_.back();
    if (top.next == top.children.size()) {
      stack_.pop_back();
      continue;
    }
    Child& c = top.children[top.next++];
    std::string path = join(top.path, c.name);
    if (c.error != 0)
      return std::unexpected(
          WalkError{WalkError::Kind::Metadata, std::move(path), "Error reading metadata: " + os_error(c.error)});
    // The entry copies the path, because the pending folder below moves it away.
    WalkEntry entry{path, top.depth + 1, c.type, c.size, c.mtime_seconds, c.mtime_nanoseconds};
    if (c.type == WalkEntry::Type::Directory)
      pending_ = Folder{std::move(path), top.depth + 1, c.device, c.inode, {}, 0};
    return entry;
  }
  return std::nullopt;
}

}  // namespace vm
