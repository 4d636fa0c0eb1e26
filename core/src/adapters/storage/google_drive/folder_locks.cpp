#include "adapters/storage/google_drive/folder_locks.h"

#include <map>
#include <mutex>

namespace vm::drive {

struct FolderLock::Entry {
  std::mutex mutex;
  int users = 0;  // holders and waiters, counted under the table's lock
};

namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<FolderLock::Entry>, std::less<>> entries;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

FolderLock::FolderLock(std::string_view parent_id, std::string_view name) {
  // A parent id never holds a NUL, so the pair maps to one key unambiguously.
  key_ = std::string(parent_id) + '\0' + std::string(name);
  {
    std::lock_guard lock(table().mutex);
    auto& slot = table().entries[key_];
    if (!slot) slot = std::make_shared<Entry>();
    ++slot->users;
    entry_ = slot;
  }
  entry_->mutex.lock();
}

FolderLock::~FolderLock() {
  entry_->mutex.unlock();
  std::lock_guard lock(table().mutex);
  if (--entry_->users == 0) table().entries.erase(key_);
}

}  // namespace vm::drive
