// The folder syncs that files renamed into one folder share: a file returns only once a sync
// of its folder has begun after its rename and ended, and the files that ask meanwhile share
// the next sync rather than taking one each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "adapters/posix_file.h"
#include "applications/restore/restore_pool.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ino_t inode_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

// All at once, and one after another through a run of syncs (so that asks keep arriving while
// a sync is under way and each sync's end hands the next one on).
TEST(FolderSyncs, EachFileReturnsAfterASyncThatBeganAfterItAskedAndFilesShareSyncs) {
  for (const auto stagger : {0ms, 7ms}) {
    SCOPED_TRACE("asks " + std::to_string(stagger.count()) + " ms apart");
    test::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // Events in one order: asks, sync starts and ends, returns.
    std::atomic<int> clock{0};
    struct Sync {
      ino_t folder;
      int began, ended;
    };
    std::mutex mutex;
    std::vector<Sync> syncs;
    FolderSyncs shared([&](int folder) {
      const int began = ++clock;
      std::this_thread::sleep_for(30ms);
      std::lock_guard lock(mutex);
      syncs.push_back({inode_of(folder), began, ++clock});
    });

    constexpr int kFiles = 12;
    struct Ask {
      ino_t folder;
      int asked, returned;
    };
    std::vector<Ask> asks(kFiles);
    std::latch start(kFiles);
    std::vector<std::thread> files;
    for (int i = 0; i < kFiles; ++i)
      files.emplace_back([&, i] {
        // Each file has the folder open on its own, as each file's writer does.
        UniqueFd folder(::open((dir / (i % 3 == 0 ? "b" : "a")).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        start.arrive_and_wait();
        std::this_thread::sleep_for(stagger * i);
        asks[i].folder = inode_of(folder.get());
        asks[i].asked = ++clock;
        shared.sync(folder.get());
        asks[i].returned = ++clock;
      });
    for (auto& t : files) t.join();

    for (int i = 0; i < kFiles; ++i) {
      const Ask& a = asks[i];
      bool covered = std::ranges::any_of(
          syncs, [&](const Sync& s) { return s.folder == a.folder && s.began > a.asked && s.ended < a.returned; });
      EXPECT_TRUE(covered) << "file " << i << " returned without a sync of its folder begun after it asked";
    }
    EXPECT_LT(syncs.size(), static_cast<std::size_t>(kFiles)) << "every file took a sync of its own";
  }
}

}  // namespace
}  // namespace vm
