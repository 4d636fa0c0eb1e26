// A file rewritten in place while it is read, over and over, on the machine's disk (ext4) and
// on a file system whose times are whole seconds: no read that ends without an error holds a
// mix of two versions. A write moves the file's times only to its clock's tick, so a write in
// the tick of the open leaves them as they were; such a file is read again after the tick.
// Each case reads on several threads for VAULTMERE_TORN_READ_SECONDS (default 1 on the disk,
// 2 with whole seconds); the counts are recorded as test properties.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adapters/fixed_size_chunker.h"
#include "domain/hash.h"
#include "support/files/temp_dir.h"
#include "support/files/whole_second_folder.h"
#include "support/processes/scoped_env.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

Bytes version_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

struct Tally {
  std::atomic<int> reads = 0;
  std::atomic<int> kept = 0;  // ended without an error
  std::atomic<int> torn = 0;  // of those, neither version whole
};

// One read of `path` as a backup makes it, the scan's record taken just before: the bytes
// read, or nothing when the read ended with an error (which must be the changed-file one).
std::optional<Bytes> read_once(const std::filesystem::path& path, ThreadPool& pool) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const ScannedFile scanned{st.st_size, st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  Bytes got;
  std::optional<StorageError> error;
  auto take = [&](ChunkItem item) {
    if (!item) {
      error = item.error();
      return false;
    }
    got.insert(got.end(), item->data.begin(), item->data.end());
    return true;
  };
  const FixedSizeChunker chunker;
  if (st.st_size <= static_cast<off_t>(kMaxChunkSize)) {
    chunker.read_file(path, nullptr, take, scanned);
  } else {
    auto stream = chunker.chunk_file(path, nullptr, scanned, &pool);
    while (auto item = stream.next())
      if (!take(std::move(*item))) break;
  }
  if (!error) return got;
  EXPECT_EQ(*error, StorageError::validation(std::string(kChangedWhileRead)));
  return std::nullopt;
}

// Two versions of one size written over each other in place by one writer, in bursts (one
// write of the whole file after another, or one every 30 ms) with quiet spells of up to
// `quiet` between them, while readers read the file until the time is up: reads in a quiet
// spell may end well, and then hold one version whole.
void read_while_rewritten(const std::filesystem::path& folder, const std::string& name, std::chrono::seconds seconds,
                          std::chrono::milliseconds quiet) {
  seconds =
      std::chrono::seconds(test::count_from_env("VAULTMERE_TORN_READ_SECONDS", static_cast<int>(seconds.count())));
  struct Case {
    const char* what;
    std::size_t size;
    std::chrono::milliseconds pause;  // between two writes of a burst
  };
  const Case cases[] = {
      {"one chunk, rewritten back to back", 300'000, 0ms},
      {"one chunk, saved every 30 ms", 300'000, 30ms},
      {"three chunks, rewritten back to back", 2 * kMaxChunkSize + 4321, 0ms},
      {"three chunks, saved every 30 ms", 2 * kMaxChunkSize + 4321, 30ms},
  };
  int case_number = 0;
  int kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(name + ", " + c.what);
    const Bytes versions[2] = {version_bytes(c.size, 1), version_bytes(c.size, 2)};
    const Digest digests[2] = {sha256(versions[0]), sha256(versions[1])};
    const auto path = folder / ("rewritten-" + std::to_string(case_number++));
    test::write_file(path, std::string(versions[0].begin(), versions[0].end()));

    std::atomic<bool> done = false;
    std::thread writer([&] {
      std::mt19937 gen(7);
      int fd = ::open(path.c_str(), O_WRONLY);
      int v = 1;
      while (!done) {
        const auto burst_ends = std::chrono::steady_clock::now() + std::chrono::milliseconds(gen() % 200);
        while (!done && std::chrono::steady_clock::now() < burst_ends) {
          EXPECT_EQ(::pwrite(fd, versions[v].data(), c.size, 0), static_cast<ssize_t>(c.size));
          v ^= 1;
          if (c.pause > 0ms) std::this_thread::sleep_for(c.pause);
        }
        for (auto calm = std::chrono::steady_clock::now() + std::chrono::milliseconds(gen() % quiet.count());
             !done && std::chrono::steady_clock::now() < calm;)
          std::this_thread::sleep_for(5ms);
      }
      ::close(fd);
    });
    Tally tally;
    ThreadPool pool(2);
    const auto until = std::chrono::steady_clock::now() + seconds;
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
      readers.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
          auto got = read_once(path, pool);
          ++tally.reads;
          if (!got) continue;
          ++tally.kept;
          Digest digest = sha256(*got);
          if (got->size() != c.size || (digest != digests[0] && digest != digests[1])) ++tally.torn;
        }
      });
    for (auto& r : readers) r.join();
    done = true;
    writer.join();

    EXPECT_EQ(tally.torn.load(), 0) << "of " << tally.kept << " reads kept, " << tally.reads << " tried";
    kept += tally.kept;
    const std::string key = name + " " + c.what;
    ::testing::Test::RecordProperty(key + ": reads", tally.reads.load());
    ::testing::Test::RecordProperty(key + ": kept", tally.kept.load());
    ::testing::Test::RecordProperty(key + ": torn kept", tally.torn.load());
  }
  // Else nothing above was a read that the reader let through.
  EXPECT_GT(kept, 0);
}

TEST(TornRead, NoReadOfAFileRewrittenWhileItIsReadKeepsAMixOnTheMachinesDisk) {
  test::TempDir dir;
  read_while_rewritten(dir.path(), "ext4", 1s, 600ms);
}

TEST(TornRead, NoReadOfAFileRewrittenWhileItIsReadKeepsAMixWhereTimesAreWholeSeconds) {
  test::WholeSecondFolder folder;
  if (!folder.mounted()) GTEST_SKIP() << "no file system with whole-second times: " << folder.why_not();
  read_while_rewritten(folder.path(), "whole seconds", 2s, 5000ms);
}

}  // namespace
}  // namespace vm
