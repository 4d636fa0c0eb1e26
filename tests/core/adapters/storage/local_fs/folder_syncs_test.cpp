#include "adapters/storage/local_fs/folder_syncs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "support/files/temp_dir.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Writers at once on a folder that can be synced and on one that cannot (it is gone): every
// writer of the first succeeds, and every writer of the second sees the failure, including
// those whose sync another writer issued and who leave without waiting for the lock.
TEST(FolderSyncs, EveryWriterASyncCoversGetsItsOutcome) {
  test::TempDir dir;
  const fs::path good = dir.path() / "good";
  const fs::path gone = dir.path() / "gone";
  fs::create_directories(good);

  constexpr int kWriters = 16, kRounds = 200;
  std::atomic<int> good_failed{0}, gone_succeeded{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int r = 0; r < kRounds; ++r) {
          if (w % 2 == 0) {
            if (sync_folder(good)) ++good_failed;
          } else if (!sync_folder(gone)) {
            ++gone_succeeded;
          }
        }
      });
  }
  EXPECT_EQ(good_failed.load(), 0);
  EXPECT_EQ(gone_succeeded.load(), 0);

  // Once the folder is back, a failure seen before does not stick to later writers.
  fs::create_directories(gone);
  EXPECT_FALSE(sync_folder(gone));
}

}  // namespace
}  // namespace vm
