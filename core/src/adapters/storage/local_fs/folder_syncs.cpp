#include "adapters/storage/local_fs/folder_syncs.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "adapters/file_replacement.h"

namespace vm {
namespace {

std::atomic<unsigned long long> issued{0};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Waits while `word` holds `seen`. Not std::atomic::wait, which first spins and yields the
// processor a few times: a folder sync lasts milliseconds, so every yield was wasted, and
// on a busy machine each was a switch to another thread, three for every file written.
void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  while (word.load(std::memory_order_acquire) == seen)
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_all(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

std::error_code sync_now(const std::string& dir) {
  issued.fetch_add(1, std::memory_order_relaxed);
  std::error_code ec = sync_folder_now(std::filesystem::path(dir));
  if (ec == std::errc::invalid_argument || ec == std::errc::not_supported) return {};
  return ec;
}

// One folder's requests, numbered in arrival order: a sync covers every request numbered up
// to what had arrived when it began.
struct Folder {
  std::mutex mutex;
  std::uint64_t requested = 0;
  bool syncing = false;
  std::unordered_map<std::uint64_t, std::error_code> failed;  // by request, until its writer reads it
  // Written under the mutex; read without it by a writer whose sync has ended, so that the
  // writers a sync covers leave without queueing for the mutex one after another.
  std::atomic<std::uint64_t> covered{0};  // requests whose sync has finished
  std::atomic<std::uint32_t> syncs_ended{0};
  std::atomic<bool> any_failed{false};
};

class Folders {
 public:
  std::error_code sync(const std::string& dir) {
    std::shared_ptr<Folder> folder = find(dir);
    std::unique_lock lock(folder->mutex);
    const std::uint64_t mine = ++folder->requested;
    while (folder->covered.load(std::memory_order_relaxed) < mine) {
      if (!folder->syncing) {
        folder->syncing = true;
        const std::uint64_t from = folder->covered.load(std::memory_order_relaxed), to = folder->requested;
        lock.unlock();
        std::error_code ec = sync_now(dir);
        lock.lock();
        folder->syncing = false;
        if (ec) {
          for (std::uint64_t r = from + 1; r <= to; ++r) folder->failed[r] = ec;
          folder->any_failed.store(true, std::memory_order_relaxed);
        }
        folder->covered.store(to, std::memory_order_release);
        folder->syncs_ended.fetch_add(1, std::memory_order_release);
        wake_all(folder->syncs_ended);
        continue;
      }
      const std::uint32_t seen = folder->syncs_ended.load(std::memory_order_acquire);
      lock.unlock();
      wait_while(folder->syncs_ended, seen);
      // Covered, and no sync of this folder has failed: nothing to read under the mutex.
      if (folder->covered.load(std::memory_order_acquire) >= mine &&
          !folder->any_failed.load(std::memory_order_acquire))
        return {};
      lock.lock();
    }
    std::error_code outcome;
    if (auto it = folder->failed.find(mine); it != folder->failed.end()) {
      outcome = it->second;
      folder->failed.erase(it);
    }
    // A writer that left without the mutex was covered by a sync whose writer comes here.
    bool idle = !folder->syncing && folder->covered.load(std::memory_order_relaxed) == folder->requested;
    lock.unlock();
    if (idle) forget(dir, folder);
    return outcome;
  }

 private:
  std::shared_ptr<Folder> find(const std::string& dir) {
    std::lock_guard lock(mutex_);
    auto& slot = folders_[dir];
    if (!slot) slot = std::make_shared<Folder>();
    return slot;
  }
  // A folder nobody waits on is dropped, so the table does not grow with every folder ever
  // written. A writer that comes later starts a new group, which is just as correct.
  void forget(const std::string& dir, const std::shared_ptr<Folder>& folder) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(dir);
    if (it == folders_.end() || it->second != folder) return;
    std::lock_guard folder_lock(folder->mutex);
    if (!folder->syncing && folder->covered.load(std::memory_order_relaxed) == folder->requested) folders_.erase(it);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Folder>> folders_;
};

// Leaked: detached file tasks may still write while the process exits.
Folders& folders() {
  static Folders* f = new Folders();
  return *f;
}

}  // namespace

std::error_code sync_folder(const std::filesystem::path& dir) { return folders().sync(dir.native()); }

std::error_code sync_folder(const std::string& dir) { return folders().sync(dir); }

unsigned long long folder_syncs_issued() { return issued.load(std::memory_order_relaxed); }

}  // namespace vm
