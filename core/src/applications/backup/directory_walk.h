#pragma once
// A depth-first walk of a folder tree: the root first, each folder before its contents,
// entries in the order the system lists them. Each folder is read whole and closed before
// its entries are handed out, so the walk holds one directory handle at a time whatever
// the depth. Paths are bytes as the system gives them.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vm {

struct WalkEntry {
  enum class Type { Directory, File, Symlink, Other };

  std::string path;  // the root as given, then "/" and each name below it
  std::size_t depth = 0;
  Type type = Type::Other;  // the target's type when links are followed
  std::int64_t size = 0;
  long long mtime_seconds = 0;
  long mtime_nanoseconds = 0;
};

struct WalkError {
  enum class Kind {
    RootUnreadable,    // the root cannot be read or listed
    FolderUnreadable,  // a folder below the root cannot be listed
    Metadata,          // an entry's metadata (its target's, for a followed link) cannot be read
    Loop,              // a followed link leads to one of its own ancestors
  };
  Kind kind;
  std::string path;
  std::string message;
};

class DirectoryWalk {
 public:
  // The root is followed when it is a link; links below it only when `follow_links`.
  DirectoryWalk(std::string root, bool follow_links);

  // The next entry or error; none once the walk is over. An error does not end the walk.
  std::optional<std::expected<WalkEntry, WalkError>> next();

  // Leaves out the contents of the directory that next() returned last.
  void skip_current_dir() { pending_.reset(); }

 private:
  struct Child {
    std::string name;
    int error = 0;
    WalkEntry::Type type = WalkEntry::Type::Other;
    std::int64_t size = 0;
    long long mtime_seconds = 0;
    long mtime_nanoseconds = 0;
    dev_t device = 0;
    ino_t inode = 0;
  };
  struct Folder {
    std::string path;
    std::size_t depth = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<Child> children;
    std::size_t next = 0;
  };

  std::optional<WalkError> descend(Folder folder);

  std::string root_;
  bool follow_links_;
  bool started_ = false;
  std::optional<Folder> pending_;  // the directory last returned, read on the next call
  std::vector<Folder> stack_;
};

}  // namespace vm
