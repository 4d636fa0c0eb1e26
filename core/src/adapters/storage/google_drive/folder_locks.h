#pragma once
// Serialises the find-or-create of one Drive folder (a parent id and a name) across every
// adaptor of the process, so that concurrent first uses do not create the folder twice.
// Different folders never wait for each other.
#include <memory>
#include <string>
#include <string_view>

namespace vm::drive {

class FolderLock {
 public:
  // Blocks until no other holder of the same (parent, name) remains.
  FolderLock(std::string_view parent_id, std::string_view name);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  struct Entry;

 private:
  std::string key_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace vm::drive
