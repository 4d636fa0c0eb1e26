#include "adapters/fixed_size_chunker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/expect_error.h"
#include "support/files/bytes.h"
#include "support/files/temp_dir.h"
#include "support/processes/watchdog.h"

namespace vm {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

Bytes random_bytes(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

std::filesystem::path write_file(const test::TempDir& dir, std::string_view name, const Bytes& content) {
  auto path = dir / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  return path;
}

std::vector<ChunkItem> collect(ChunkStream stream) {
  std::vector<ChunkItem> items;
  while (auto item = stream.next()) items.push_back(std::move(*item));
  return items;
}

// Every item is a chunk, in order, and together they are `content` cut at `expected_sizes`.
void expect_chunks(const std::vector<ChunkItem>& items, const Bytes& content,
                   const std::vector<std::size_t>& expected_sizes) {
  ASSERT_EQ(items.size(), expected_sizes.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(items[i]) << items[i].error().debug();
    const Chunk& chunk = *items[i];
    EXPECT_EQ(chunk.index, i);
    EXPECT_EQ(chunk.size, expected_sizes[i]);
    ASSERT_EQ(chunk.data.size(), expected_sizes[i]);
    std::span<const std::uint8_t> slice(content.data() + offset, expected_sizes[i]);
    EXPECT_TRUE(std::equal(slice.begin(), slice.end(), chunk.data.begin()));
    EXPECT_EQ(chunk.hash, sha256(slice));
    offset += expected_sizes[i];
  }
  EXPECT_EQ(offset, content.size());
}

TEST(FixedSizeChunker, CutsFilesIntoTwoMebibyteChunks) {
  test::TempDir dir;
  struct Case {
    std::size_t file_size;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {2 * kMiB, {2 * kMiB}},
      {2 * kMiB + 1, {2 * kMiB, 1}},
      {10 * kMiB, {2 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB}},
      {5 * kMiB + 3, {2 * kMiB, 2 * kMiB, kMiB + 3}},
  };
  FixedSizeChunker chunker(kChunkReadSize);
  // Hashed by the reader, and by a pool several at once: the same chunks, in order.
  ThreadPool pool(3);
  for (ThreadPool* hash_on : {static_cast<ThreadPool*>(nullptr), &pool}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.file_size << (hash_on ? " hashed on a pool" : ""));
      Bytes content = random_bytes(c.file_size, static_cast<std::uint32_t>(c.file_size));
      auto path = write_file(dir, "f" + std::to_string(c.file_size), content);
      expect_chunks(collect(chunker.chunk_file(path, nullptr, std::nullopt, hash_on)), content, c.chunks);
    }
  }
}

// Digests made with Python's hashlib over bytes i % 251 for i < 2,097,153.
TEST(FixedSizeChunker, DigestsMatchIndependentSha256AsLowerCaseHex) {
  test::TempDir dir;
  Bytes content(2 * kMiB + 1);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 251);
  auto items = collect(FixedSizeChunker().chunk_file(write_file(dir, "pattern", content)));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(hex_encode(*items[0]), "1e075c8d478ad21844e33e830a695ef03a4d2488b69ee275bd8947618bb1be1e");
  EXPECT_EQ(hex_encode(*items[1]), "8a5edab282632443219e051e4ade2d1d5bbc671c781051bf1437897cbdfea0f1");
}

TEST(FixedSizeChunker, SmallerChunkSizeCutsAtThatSize) {
  test::TempDir dir;
  Bytes content = random_bytes(2500);
  auto items = collect(FixedSizeChunker(1000).chunk_file(write_file(dir, "small", content)));
  expect_chunks(items, content, {1000, 1000, 500});
}

// Chunk buffers go back to the budget's pool as the chunks are dropped and are taken again,
// so a long file costs as many buffers as are held at once, not one per chunk.
TEST(FixedSizeChunker, ChunkBuffersComeBackToTheBudgetsPool) {
  test::TempDir dir;
  Bytes content = random_bytes(64 * 4096 + 10);
  auto budget = std::make_shared<ByteBudget>(2 * 4096);
  auto stream = FixedSizeChunker(4096).chunk_file(write_file(dir, "long", content), budget);
  std::vector<std::size_t> sizes;
  std::size_t offset = 0;
  while (auto item = stream.next()) {
    const Chunk& chunk = item->value();
    ASSERT_TRUE(
        std::equal(chunk.data.begin(), chunk.data.end(), content.begin() + static_cast<std::ptrdiff_t>(offset)));
    offset += chunk.size;
    sizes.push_back(chunk.size);
  }
  EXPECT_EQ(offset, content.size());
  EXPECT_EQ(sizes.size(), 65u);
  EXPECT_LE(budget->buffers().buffers_made(), 3u);
}

void set_old_times(const std::filesystem::path& path) {
  // Times well in the past, so that any write after them moves the modification time.
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

ScannedFile scanned_as(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_size, st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// A file that changes while it is read is either read as it was (the reader holds the old
// file after a replacement by name) or ends with a reason in place of its last chunk, never
// a mix that counts as whole. The reader is held after its first chunk by a budget of one
// chunk, the change made, and the reader let go.
TEST(FixedSizeChunker, AFileChangedWhileItIsReadEndsWithAReasonOrIsReadAsItWas) {
  test::Watchdog watchdog(std::chrono::seconds(120), "reading files that change");
  test::TempDir dir;
  const Bytes content = random_bytes(5 * kMiB + 3, 11);
  auto replace_by = [&](const std::filesystem::path& path, auto make) {
    std::filesystem::remove(path);
    make(path);
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    bool may_read_as_it_was;  // a replacement by name leaves the open file whole
  };
  const Case cases[] = {
      {"rewritten in place",
       [&](const auto& p) {
         int fd = ::open(p.c_str(), O_WRONLY);
         Bytes other = random_bytes(kMiB, 12);
         EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 3 * kMiB), static_cast<ssize_t>(other.size()));
         ::close(fd);
       },
       false},
      {"grown", [&](const auto& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; }, false},
      {"shrunk", [&](const auto& p) { std::filesystem::resize_file(p, 3 * kMiB); }, false},
      {"truncated", [&](const auto& p) { std::filesystem::resize_file(p, 0); }, false},
      {"replaced by a pipe", [&](const auto& p) { replace_by(p, [](const auto& q) { ::mkfifo(q.c_str(), 0600); }); },
       true},
      {"replaced by a link to /dev/zero",
       [&](const auto& p) { replace_by(p, [](const auto& q) { std::filesystem::create_symlink("/dev/zero", q); }); },
       true},
      {"replaced by a rename",
       [&](const auto& p) {
         auto other = write_file(dir, "other", random_bytes(content.size(), 13));
         std::filesystem::rename(other, p);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = write_file(dir, "changing", content);
    set_old_times(path);
    auto budget = std::make_shared<ByteBudget>(2 * kMiB);
    // What came after the first chunk; each chunk is dropped at once, giving its budget back.
    Bytes read;
    std::optional<StorageError> ended;
    {
      auto stream = FixedSizeChunker().chunk_file(path, budget, scanned_as(path));
      {
        auto first = stream.next();
        ASSERT_TRUE(first && *first);
        c.change(path);
      }
      while (auto item = stream.next()) {
        ASSERT_FALSE(ended) << "an item after the error";
        if (*item)
          read.insert(read.end(), (*item)->data.begin(), (*item)->data.end());
        else
          ended = item->error();
      }
    }
    if (ended) {
      EXPECT_EQ(*ended, StorageError::validation(std::string(kChangedWhileRead)));
    } else {
      EXPECT_TRUE(c.may_read_as_it_was) << "a change in place went unnoticed";
      EXPECT_TRUE(read == Bytes(content.begin() + 2 * kMiB, content.end())) << "bytes that never stood together";
    }
    std::filesystem::remove(path);
  }
}

// What stands at the path when the reader opens it is not what the scan saw: anything but a
// regular file fails at once, and a link is followed only to the file the scan recorded.
TEST(FixedSizeChunker, OnlyARegularFileIsReadAndALinkOnlyToWhatTheScanSaw) {
  test::Watchdog watchdog(std::chrono::seconds(60), "opening files that are no plain files");
  test::TempDir dir;
  const Bytes content = random_bytes(3000, 21);
  auto real = write_file(dir, "real", content);
  const ScannedFile as_scanned = scanned_as(real);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zeros");
  std::filesystem::create_symlink(real, dir / "link");
  std::filesystem::create_symlink(dir / "pipe", dir / "link-to-pipe");
  const StorageError not_regular = StorageError::validation("File is no longer a regular file");
  const StorageError became_link = StorageError::validation("File was replaced by a link since the scan");
  ScannedFile other_time = as_scanned;
  other_time.mtime_seconds -= 10;
  struct Case {
    const char* name;
    std::optional<ScannedFile> scanned;
    std::optional<StorageError> error;  // none: the file is read whole
  };
  const Case cases[] = {
      {"pipe", as_scanned, not_regular},    {"pipe", std::nullopt, not_regular},
      {"zeros", as_scanned, not_regular},   {"link-to-pipe", as_scanned, not_regular},
      {"zeros", std::nullopt, became_link}, {"link", std::nullopt, became_link},
      {"link", other_time, became_link},    {"link", as_scanned, std::nullopt},
      {"real", std::nullopt, std::nullopt},
  };
  const FixedSizeChunker chunker(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.scanned ? " as scanned" : " unscanned"));
    for (bool on_a_thread : {true, false}) {
      std::vector<ChunkItem> items;
      if (on_a_thread)
        items = collect(chunker.chunk_file(dir / c.name, nullptr, c.scanned));
      else
        chunker.read_file(
            dir / c.name, nullptr,
            [&](ChunkItem item) {
              items.push_back(std::move(item));
              return true;
            },
            c.scanned);
      if (c.error) {
        ASSERT_EQ(items.size(), 1u);
        ASSERT_FALSE(items[0]);
        EXPECT_EQ(items[0].error(), *c.error);
      } else {
        expect_chunks(items, content, {1000, 1000, 1000});
      }
    }
  }
}

// A read that gives another number of bytes than the size said is no read of the file the
// size described: /proc and /sys state sizes their reads do not give, and a file cut or grown
// since the scan holds other bytes than the ones recorded. Nothing of such a file is handed
// on, not even its first chunk when the difference shows only past it.
TEST(FixedSizeChunker, AReadOfAnotherSizeThanTheOneSaidGivesNoChunk) {
  test::TempDir dir;
  auto small = write_file(dir, "small", random_bytes(5000, 22));
  auto large = write_file(dir, "large", random_bytes(3 * kMiB, 23));
  set_old_times(small);
  set_old_times(large);
  auto with_size = [](const std::filesystem::path& path, std::int64_t delta) {
    ScannedFile scanned = scanned_as(path);
    scanned.size += delta;
    return std::optional(scanned);
  };
  struct Case {
    std::filesystem::path path;
    std::optional<ScannedFile> scanned;
  };
  const Case cases[] = {
      {"/proc/self/status", std::nullopt},  // size 0, reads some hundred bytes
      {"/proc/self/status", scanned_as("/proc/self/status")},
      {"/sys/devices/system/cpu/online", std::nullopt},  // size 4096, reads a few bytes
      {small, with_size(small, 10)},                     // cut since the scan
      {small, with_size(small, -10)},                    // grown since the scan
      {large, with_size(large, 2 * kMiB)},
      {large, with_size(large, -kMiB)},
  };
  const StorageError changed = StorageError::validation(std::string(kChangedWhileRead));
  for (const auto& c : cases) {
    if (!std::filesystem::exists(c.path)) continue;
    SCOPED_TRACE(c.path.string() + (c.scanned ? " scanned as " + std::to_string(c.scanned->size) : ""));
    for (bool on_a_thread : {true, false}) {
      std::vector<ChunkItem> items;
      if (on_a_thread) {
        items = collect(FixedSizeChunker().chunk_file(c.path, nullptr, c.scanned));
      } else {
        FixedSizeChunker().read_file(
            c.path, nullptr,
            [&](ChunkItem item) {
              items.push_back(std::move(item));
              return true;
            },
            c.scanned);
      }
      ASSERT_EQ(items.size(), 1u);
      ASSERT_FALSE(items[0]);
      EXPECT_EQ(items[0].error(), changed);
    }
  }
}

TEST(FixedSizeChunker, UnreadableFileGivesOneErrorItemAndALogLine) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "missing.bin", "No such file or directory (os error 2)"},
      {dir / "folder", "Is a directory (os error 21)"},
  };
  for (const auto& [path, message] : cases) {
    log::ScopedCapture capture;
    auto items = collect(FixedSizeChunker().chunk_file(path));
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().kind(), StorageError::Kind::Internal);
    EXPECT_EQ(items[0].error().message(), message);
    EXPECT_NE(items[0].error().source(), nullptr);
    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "vaultmere_core::adapters::fixed_size_chunker");
    EXPECT_EQ(records[0].message, "Failed to read file for chunking");
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[0].key, "path");
    EXPECT_EQ(records[0].fields[0].value, path.string());
    EXPECT_EQ(records[0].fields[1].key, "error");
    EXPECT_EQ(records[0].fields[1].value, message);
  }
}

// The descriptors (their numbers, as /proc/self/fd names them) this process holds on `path`.
std::vector<std::string> descriptors_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec) == path) out.push_back(e.path().filename().string());
  }
  return out;
}

std::size_t open_descriptors_of(const std::filesystem::path& path) { return descriptors_of(path).size(); }

// How far this process has read `path` through a descriptor it holds on it (0 when none).
std::uint64_t read_position_of(const std::filesystem::path& path) {
  for (const auto& fd : descriptors_of(path)) {
    std::ifstream info("/proc/self/fdinfo/" + fd);
    for (std::string key; info >> key;) {
      std::uint64_t value = 0;
      if (key == "pos:" && info >> value) return value;
    }
  }
  return 0;
}

TEST(FixedSizeChunker, DroppingTheStreamStopsTheReaderAndClosesTheFile) {
  test::TempDir dir;
  auto path = write_file(dir, "long", random_bytes(40 * kMiB, 3));
  auto budget = std::make_shared<ByteBudget>(4 * kMiB);
  {
    ChunkStream stream = FixedSizeChunker().chunk_file(path, budget);
    auto first = stream.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->size, 2 * kMiB);
    EXPECT_EQ(open_descriptors_of(path), 1u);
  }
  EXPECT_EQ(open_descriptors_of(path), 0u);
}

// The queued chunks' buffers outlive their hashing on the pool: a dropped stream waits for
// it, however long the pool takes to get to it.
TEST(FixedSizeChunker, DroppingAStreamWaitsForTheHashingOfItsQueuedChunks) {
  test::TempDir dir;
  auto path = write_file(dir, "large", random_bytes(48 * kMiB, 6));
  // A file written less than 200 ms ago is read twice, and hashed on the reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ThreadPool pool(1);
  std::promise<void> release;
  auto blocker = pool.spawn([held = release.get_future().share()] { held.wait(); });
  auto stream = std::make_unique<ChunkStream>(FixedSizeChunker().chunk_file(path, nullptr, std::nullopt, &pool));
  // Two reads done: the first chunks wait for their hashing, however slow the machine.
  for (int i = 0; i < 2000 && read_position_of(path) < 2 * kChunkReadSize; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(read_position_of(path), 2 * kChunkReadSize);
  std::atomic<bool> dropped = false;
  std::thread dropper([&] {
    stream.reset();
    dropped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(dropped.load());
  release.set_value();
  dropper.join();
  EXPECT_TRUE(dropped.load());
  blocker.join();
}

TEST(FixedSizeChunker, DroppingAStreamWhoseQueueIsFullReturns) {
  test::TempDir dir;
  Bytes content = random_bytes(48 * kMiB, 5);
  auto path = write_file(dir, "large", content);
  auto stream = FixedSizeChunker().chunk_file(path);
  // Let the reader fill the queue and block on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stream = ChunkStream();  // must not hang: the blocked send fails and the reader is joined
  SUCCEED();
}

TEST(ChunkCompression, RoundTripsEveryInput) {
  ChunkCompressor compressor;
  EXPECT_EQ(compressor.level(), 4);
  Bytes zeros(2 * kMiB);
  Bytes text;
  for (int i = 0; i < 20000; ++i) {
    auto line = "line " + std::to_string(i) + " of a text file\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  for (const Bytes& input : {Bytes{}, Bytes{42}, zeros, text, random_bytes(2 * kMiB)}) {
    auto frame = compressor.compress_chunk(input).value();
    EXPECT_EQ(decompress_chunk(frame).value(), input);
  }
  EXPECT_LT(compressor.compress_chunk(zeros).value().size(), 1000u);
}

// A compressor's context is made once for its level: every input after it, of any size, in
// any order, must still fit.
TEST(ChunkCompression, OneCompressorTakesInputsOfEverySizeInTurn) {
  std::vector<Bytes> inputs;
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{1}, std::size_t{1000}, 2 * kMiB, std::size_t{64} << 10,
                           3 * kMiB, std::size_t{17}, std::size_t{300} << 10})
    inputs.push_back(random_bytes(size));
  inputs.push_back(Bytes(3 * kMiB, 7));  // compressible, beyond a chunk
  for (int level : {1, 4, 9}) {
    SCOPED_TRACE(level);
    ChunkCompressor compressor(level);
    for (const Bytes& input : inputs) {
      auto frame = compressor.compress_chunk(input);
      ASSERT_TRUE(frame.has_value()) << input.size() << ": " << frame.error().to_string();
      EXPECT_EQ(decompress_chunk(*frame).value(), input);
    }
  }
}

TEST(ChunkCompression, CompressesIntoAGivenBufferOrSaysItIsTooSmall) {
  ChunkCompressor compressor;
  Bytes input = random_bytes(100000);
  Bytes out(ChunkCompressor::bound(input.size()));
  auto n = compressor.compress_into(input, out);
  ASSERT_TRUE(n.has_value());
  out.resize(*n);
  EXPECT_EQ(decompress_chunk(out).value(), input);
  EXPECT_EQ(out, compressor.compress_chunk(input).value());
  Bytes small(1000);
  EXPECT_FALSE(compressor.compress_into(input, small).has_value());
}

TEST(ChunkCompression, DecodesConcatenatedFrames) {
  ChunkCompressor compressor;
  Bytes a = random_bytes(1000, 1), b = random_bytes(3000, 2);
  Bytes frames = compressor.compress_chunk(a).value();
  Bytes second = compressor.compress_chunk(b).value();
  frames.insert(frames.end(), second.begin(), second.end());
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(decompress_chunk(frames).value(), both);
}

TEST(ChunkCompression, RefusesOutputBeyondTheChunkLimit) {
  ChunkCompressor compressor;
  EXPECT_EQ(decompress_chunk(compressor.compress_chunk(Bytes(kMaxDecompressedChunkSize, 7)).value()).value().size(),
            kMaxDecompressedChunkSize);

  // A few kilobytes that would expand to far more than any chunk.
  Bytes bomb = compressor.compress_chunk(Bytes(512 * kMiB)).value();
  ASSERT_LT(bomb.size(), 64 * 1024u);
  Bytes just_over = compressor.compress_chunk(Bytes(kMaxDecompressedChunkSize + 1)).value();
  // Each frame is small enough; together they pass the limit.
  Bytes pair = compressor.compress_chunk(Bytes(3 * kMiB, 1)).value();
  Bytes pair_second = pair;
  pair.insert(pair.end(), pair_second.begin(), pair_second.end());
  for (const Bytes* input : {&bomb, &just_over, &pair}) {
    auto result = decompress_chunk(*input);
    ASSERT_FALSE(result);
    test::expect_internal(result.error(), "Decompressed chunk exceeds 4194304 bytes");
  }
}

// One buffer kept from chunk to chunk: each result is the front of it, whatever an earlier,
// larger chunk left behind, and the limit holds however much room the buffer already has.
TEST(ChunkCompression, DecodesIntoAReusedBufferWithinTheLimit) {
  ChunkCompressor compressor;
  Bytes large = random_bytes(2 * kMiB, 3), small = random_bytes(1000, 4), text = Bytes(300000, 'a');
  Bytes out;
  for (const Bytes* input : {&large, &small, &text, &large}) {
    auto produced = decompress_chunk_into(compressor.compress_chunk(*input).value(), out);
    ASSERT_TRUE(produced) << produced.error().to_string();
    ASSERT_EQ(*produced, input->size());
    EXPECT_TRUE(std::equal(input->begin(), input->end(), out.begin()));
  }
  Bytes roomy(3 * kMaxDecompressedChunkSize);
  auto over = decompress_chunk_into(compressor.compress_chunk(Bytes(kMaxDecompressedChunkSize + 1)).value(), roomy);
  ASSERT_FALSE(over);
  test::expect_internal(over.error(), "Decompressed chunk exceeds 4194304 bytes");
}

TEST(ChunkCompression, RefusesCorruptAndTruncatedInput) {
  ChunkCompressor compressor;
  Bytes frame = compressor.compress_chunk(random_bytes(100000)).value();
  Bytes cut(frame.begin(), frame.end() - 10);
  Bytes header_only(frame.begin(), frame.begin() + 6);
  Bytes garbage = test::bytes_of("this is not a zstd frame");
  for (const Bytes* input : {&cut, &header_only, &garbage}) {
    auto result = decompress_chunk(*input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StorageError::Kind::Internal);
    EXPECT_NE(result.error().source(), nullptr);
  }
  // The failures above leave nothing behind for the next call on this thread.
  EXPECT_EQ(decompress_chunk(frame).value().size(), 100000u);
}

}  // namespace
}  // namespace vm
