// Two backups in two processes writing the same new chunks to one storage at once, as two
// computers of one account do, through the real backup job, the service double and a
// local-folder storage: whichever writer's object and nonce the storage and the service
// keep, every file of both restores.
#include <gtest/gtest.h>

#include <thread>

#include "backup_fixture.h"
#include "support/processes/child_process.h"
#include "support/processes/scoped_env.h"

namespace vm::test {
namespace {

const ChildRole kConcurrentWriterChild("concurrent-writer", run_backup_child);

// The child's last progress record; its output is read to the end, so it never blocks on it.
std::string last_record(ChildProcess& child) {
  std::string last;
  while (auto line = child.read_line())
    if (line->starts_with("{")) last = *line;
  return last;
}

TEST_F(BackupTest, TwoProcessesWritingTheSameNewChunksAtOnceLeaveEveryFileRestorable) {
  // The twin folder holds the same files: every chunk is new to both writers. Most files are
  // a single chunk, some have several (those are looked ahead of and sealed early).
  const std::filesystem::path twin = dir / "twin";
  std::filesystem::create_directories(twin);
  const Uuid twin_config = setup.add_config(twin, storage_id, {}, {}, "Twin");
  std::vector<std::filesystem::path> files, twins;
  const int count = count_from_env("VAULTMERE_CONCURRENT_FILES", 160);
  for (int i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string content = random_text(i % 20 == 0 ? 3 * kChunk + 100 : 40'000 + i, 500 + i);
    files.push_back(write(name, content));
    write_file(twin / name, content);
    twins.push_back(twin / name);
  }

  auto first = ChildProcess::start("concurrent-writer", setup.child_input(config_id));
  auto second = ChildProcess::start("concurrent-writer", setup.child_input(twin_config));
  std::string first_last;
  std::thread reader([&] { first_last = last_record(first); });
  std::string second_last = last_record(second);
  reader.join();
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(first_last.starts_with("{\"CleanupCompleted\"")) << first_last;
  EXPECT_TRUE(second_last.starts_with("{\"CleanupCompleted\"")) << second_last;

  for (const auto& f : files) EXPECT_EQ(check(f), "") << f;
  for (const auto& f : twins) EXPECT_EQ(setup.check_backed_up(twin_config, f, storage), "") << f;
}

}  // namespace
}  // namespace vm::test
