// Two backups in two processes writing the same new chunks to one storage at once, as two
// computers of one account do, through the real backup job, the service double and a
// local-folder storage: whichever writer's object and nonce the storage and the service
// keep, every file of both restores.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "adapters/chunk_object.h"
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

// Text that compresses, so that two compression levels give two objects for every chunk.
std::string document(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out;
  while (out.size() < n) out += "line " + std::to_string(gen() % 5000) + " of document " + std::to_string(seed) + "\n";
  out.resize(n);
  return out;
}

TEST_F(BackupTest, TwoComputersWhoseCompressorsDifferStoringTheSameNewChunksAtOnceLeaveEveryFileRestorable) {
  // Another build of zstd gives other bytes for the same chunk, so another object and another
  // derived nonce; the second computer's compressor is played by another level.
  const std::filesystem::path twin = dir / "twin";
  std::filesystem::create_directories(twin);
  const Uuid twin_config = setup.add_config(twin, storage_id, {}, {}, "Twin");
  std::vector<std::filesystem::path> files, twins;
  const int count = count_from_env("VAULTMERE_CONCURRENT_FILES", 80);
  for (int i = 0; i < count; ++i) {
    const std::string name = "d" + std::to_string(i) + ".txt";
    const std::string content = document(i % 16 == 0 ? 2 * kChunk + 100 : 30'000 + 97 * i, i);
    files.push_back(write(name, content));
    write_file(twin / name, content);
    twins.push_back(twin / name);
  }

  // A round trip of a few milliseconds keeps the two close, file by file, whatever their
  // compressors cost: in most runs some chunks end as one computer's object under the
  // other's recorded nonce.
  setup.service().http().set_request_delay(std::chrono::milliseconds(5));
  auto first = ChildProcess::start("concurrent-writer", setup.child_input(config_id));
  auto second = ChildProcess::start("concurrent-writer", setup.child_input(twin_config, 0, false, 19));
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
  // How often the race left one computer's object under the other's recorded nonce.
  int crossed = 0;
  for (const auto& chunk : setup.service().chunks(setup.user())) {
    auto object = storage.get(chunk.storage_meta.key);
    auto own = object ? chunk_object_nonce(*object) : std::nullopt;
    if (own && chunk.storage_meta.encryption && !std::ranges::equal(*own, chunk.storage_meta.encryption->nonce))
      ++crossed;
  }
  RecordProperty("chunks_under_the_other_nonce", crossed);
}

}  // namespace
}  // namespace vm::test
