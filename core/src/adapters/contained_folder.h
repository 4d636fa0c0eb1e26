#pragma once
// Writing files below a folder without ever following a symbolic link below it: every
// folder on the way is made and opened relative to its opened parent (openat with O_NOFOLLOW
// and O_DIRECTORY, mkdirat), and the file is made and renamed inside its own opened folder,
// so a link planted below the folder, or swapped in while a file is written, cannot lead
// outside it. A link met on the way fails with Validation "restore destination path passes
// through a symbolic link: {path}".
//
// The folders a restore opens stay open for the files after (a few dozen, the most recently
// used), so a file in a folder met before walks no path. A folder made here has its entry
// synced in its parent before a file inside it counts as written, whichever file made it.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapters/posix_file.h"
#include "base/result.h"

namespace vm {

class ContainedFolder {
 public:
  // Resolves `folder` once: links in the part of it that exists are followed (that part is
  // the caller's choice) and the deepest existing folder is opened; what is missing of it is
  // made (0700, no link followed) when a file needs it. The I/O error's text otherwise.
  static StorageResult<std::shared_ptr<const ContainedFolder>> open(const std::filesystem::path& folder);

  // The folder as resolved.
  const std::filesystem::path& path() const { return path_; }
  // Whether anything (a file, a folder, a link) has the name `relative` below the folder,
  // looked up without following a link; a link or a file on the way means nothing is there.
  bool holds(const std::filesystem::path& relative) const;

 private:
  friend class ContainedFile;
  using SharedFd = std::shared_ptr<const UniqueFd>;
  // A folder made, whose entry in its parent is not synced yet.
  struct Unsynced {
    SharedFd parent;
    std::uint64_t made = 0;  // tells a folder made again under the name from the one synced
  };
  struct Cached {
    SharedFd fd;
    std::uint64_t used = 0;
  };
  static constexpr std::size_t kFoldersKeptOpen = 32;

  ContainedFolder(UniqueFd fd, std::filesystem::path path, std::vector<std::string> missing)
      : fd_(std::make_shared<const UniqueFd>(std::move(fd))), path_(std::move(path)), missing_(std::move(missing)) {}

  // Folders are named by their names below fd_ joined with '/' ("" is fd_'s own).
  SharedFd cached(const std::string& key) const;
  void keep_open(const std::string& key, SharedFd fd) const;
  // The folder was removed: it and what was below it are no longer kept.
  void forget(const std::string& key) const;
  // mkdirat of `name` in `parent`, known as unsynced before any other writer can find it: 0 or
  // the errno.
  int make_folder(const SharedFd& parent, const std::string& name, const std::string& key) const;
  // The folders among `keys` whose entries still wait for their parent's sync.
  std::vector<std::pair<std::string, Unsynced>> unsynced_among(const std::vector<std::string>& keys) const;
  void synced(const std::string& key, std::uint64_t made) const;
  // Removes, once per folder, the temporary files an interrupted writer left in the opened
  // folder `dir`.
  void sweep_once(const std::string& key, int dir) const;

  SharedFd fd_;  // the deepest existing folder of path_
  std::filesystem::path path_;
  std::vector<std::string> missing_;  // the components of path_ below fd_, outermost first
  mutable std::mutex mutex_;
  mutable std::set<std::string> swept_;
  mutable std::unordered_map<std::string, Cached> open_;
  mutable std::unordered_map<std::string, Unsynced> unsynced_;
  mutable std::uint64_t clock_ = 0;
  mutable std::atomic<bool> unnamed_files_{true};  // false once its file system refused one
};

// What commit does when something already stands at the file's name.
enum class OnClash {
  Replace,   // the rename replaces it
  NextName,  // the file takes the first of its other names that is free
  Keep,      // the entry stays and the file is dropped
};

// How one file takes its place. Replace goes through a plain rename; the other two through
// a rename that never replaces (renameat2 RENAME_NOREPLACE, else link and unlink), so an
// entry that appears while the file is written is never lost.
struct Placement {
  OnClash on_clash = OnClash::Replace;
  // NextName: the n-th other name (n from 1) in the file's folder; an empty name ends the search.
  std::function<std::string(std::uint32_t n)> other_name;
  // The modification time the file gets before it takes its name; none: the time of writing.
  std::optional<struct timespec> modified;
};

// Where a committed file went: the name it took in its folder, or none when Keep found an entry there.
struct Committed {
  std::optional<std::string> name;
};

// One file written at `relative` (plain segments) below a contained folder, as a file of no
// name in its folder (O_TMPFILE), created 0600, synced, and then linked at the target's name;
// only a file that replaces one goes on to get a temporary name beside it and a rename over the
// target, with the permission bits of the regular file it replaces. Where the file system has
// no unnamed files the file is written under the temporary name from the start. Temporary
// names are of fixed length (".vaultmere-{16 hex digits}.tmp", so they fit wherever the file's
// own name fits); the folders it makes are 0700. Unless committed, the file and the folders it
// made are removed when it goes.
//
// A writer killed on the way leaves nothing of an unnamed file, but its file under a temporary
// name stays behind. The first file written into a folder removes the ones found there, unless
// another writer, in this process or another, is writing one now: a writer holds an exclusive
// advisory lock (flock) on its file from before it has a temporary name until it has its own,
// which a kill lets go.
class ContainedFile {
 public:
  ContainedFile(std::shared_ptr<const ContainedFolder> folder, std::filesystem::path relative,
                Placement placement = {});
  ~ContainedFile() { discard(); }
  ContainedFile(const ContainedFile&) = delete;
  ContainedFile& operator=(const ContainedFile&) = delete;

  // Makes the folders and the file on first use.
  StorageResult<void> append(std::span<const std::uint8_t> data);
  // Syncs the file and gives it its times (and, under a temporary name, its permission bits),
  // so that what is left for commit is quick (a writer that waits for its turn to take its
  // name does this first).
  StorageResult<void> seal();
  // Seals the file (unless done), puts it at its name as the placement says and syncs the folder,
  // and before it the parent of every folder on its way whose entry is not synced yet (made by
  // this file or another), through `sync_folder` when given (called with the folder open),
  // which may share one sync among several files.
  StorageResult<Committed> commit(const std::function<void(int folder)>& sync_folder = {});
  void discard();

 private:
  using SharedFd = ContainedFolder::SharedFd;
  StorageResult<void> open();
  // The file's folders opened (from those kept open when `use_kept`), dir_ the last.
  StorageResult<void> walk(const std::vector<std::string>& names, bool use_kept);
  // Closes the folders this file opened, removing those it made (when empty).
  void drop_folders();
  int folder_fd() const { return dir_ ? dir_->get() : folder_->fd_->get(); }
  // errno of a rename of the temporary file to `name` that replaces nothing, 0 when done.
  int rename_without_replacing(int dir, const std::string& name) const;
  // The file made in `dir` without a name, or under a temporary one (locked): 0 or the errno.
  int create_unnamed(int dir);
  int create_named(int dir);
  // The permission bits of the regular file at `name`, if one stands there, given to the file.
  int take_modes_of(int dir, const std::string& name) const;
  // The unnamed file given `name` as the placement says (over what stands there for Replace).
  int name_unnamed(int dir, const std::string& name);

  struct Opened {
    SharedFd fd;
    SharedFd parent;
    std::string name;
    std::string key;
    bool made = false;
  };

  std::shared_ptr<const ContainedFolder> folder_;
  std::filesystem::path relative_;
  std::string name_;
  std::string temp_name_;
  Placement placement_;
  std::vector<std::string> keys_;  // every folder on the file's way, outermost first
  std::vector<Opened> folders_;    // the folders this file opened itself, outermost first
  SharedFd dir_;                   // the file's own folder
  UniqueFd file_;
  UniqueFd in_use_;  // sealed: holds the lock until the file has its name
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
  std::uint64_t waited_ = 0;  // written back up to here
  bool created_ = false;
  bool unnamed_ = false;  // made without a name, which it gets at commit
  bool sealed_ = false;
  bool committed_ = false;
};

// Off: every file is written under a temporary name from the start, as on a file system
// without unnamed files. Process-wide; for tests of that path.
void allow_unnamed_restored_files(bool allowed);

}  // namespace vm
