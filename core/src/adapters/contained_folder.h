#pragma once
// Writing files below a folder without ever following a symbolic link below it: every
// folder on the way is made and opened relative to its opened parent (openat with O_NOFOLLOW
// and O_DIRECTORY, mkdirat), and the file is made and renamed inside its own opened folder,
// so a link planted below the folder, or swapped in while a file is written, cannot lead
// outside it. A link met on the way fails with Validation "restore destination path passes
// through a symbolic link: {path}".
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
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
  ContainedFolder(UniqueFd fd, std::filesystem::path path, std::vector<std::string> missing)
      : fd_(std::move(fd)), path_(std::move(path)), missing_(std::move(missing)) {}

  // Removes, once per folder, the temporary files an interrupted writer left in the opened
  // folder `dir`.
  void sweep_once(int dir) const;

  UniqueFd fd_;  // the deepest existing folder of path_
  std::filesystem::path path_;
  std::vector<std::string> missing_;  // the components of path_ below fd_, outermost first
  mutable std::mutex swept_mutex_;
  mutable std::set<std::pair<dev_t, ino_t>> swept_;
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

// One file written at `relative` (plain segments) below a contained folder, through a
// temporary name of fixed length beside it (".vaultmere-{16 hex digits}.tmp", so it fits
// wherever the file's own name fits): the temporary file is created 0600, synced, given the
// permission bits of a regular file it is about to replace, and renamed to the target; the
// folders it makes are 0700. Unless committed, the temporary file and the folders it made
// are removed when it goes.
//
// A writer killed on the way leaves its temporary file behind. The first file written into
// a folder removes the ones found there, unless another writer, in this process or another,
// is writing one now: every writer holds an exclusive advisory lock (flock) on its temporary
// file from its creation until it has its name, which a kill lets go.
class ContainedFile {
 public:
  ContainedFile(std::shared_ptr<const ContainedFolder> folder, std::filesystem::path relative,
                Placement placement = {});
  ~ContainedFile() { discard(); }
  ContainedFile(const ContainedFile&) = delete;
  ContainedFile& operator=(const ContainedFile&) = delete;

  // Makes the folders and the temporary file on first use.
  StorageResult<void> append(std::span<const std::uint8_t> data);
  // Syncs the temporary file, puts it at its name as the placement says and syncs the folder,
  // through `sync_folder` when given (called with the folder open), which may share one sync
  // among several files.
  StorageResult<Committed> commit(const std::function<void(int folder)>& sync_folder = {});
  void discard();

 private:
  StorageResult<void> open();
  int folder_fd() const { return folders_.empty() ? folder_->fd_.get() : folders_.back().fd.get(); }
  // errno of a rename of the temporary file to `name` that replaces nothing, 0 when done.
  int rename_without_replacing(int dir, const std::string& name) const;

  struct Opened {
    UniqueFd fd;
    std::string name;
    bool made = false;
  };

  std::shared_ptr<const ContainedFolder> folder_;
  std::filesystem::path relative_;
  std::string name_;
  std::string temp_name_;
  Placement placement_;
  std::vector<Opened> folders_;  // the folders opened below the contained one, outermost first
  UniqueFd file_;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
  std::uint64_t waited_ = 0;  // written back up to here
  bool created_ = false;
  bool committed_ = false;
};

}  // namespace vm
