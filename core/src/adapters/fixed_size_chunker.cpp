#include "adapters/fixed_size_chunker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "adapters/posix_file.h"
#include "log/log.h"
#include "runtime/cancellable_wait.h"

namespace vm {
namespace {

constexpr std::string_view kFixedSizeChunkerLog = "vaultmere_core::adapters::fixed_size_chunker";
constexpr std::string_view kNotARegularFile = "File is no longer a regular file";
constexpr std::string_view kBecameALink = "File was replaced by a link since the scan";

// Takes one item, and whether its chunk carries its hash already.
using ReaderSink = std::function<bool(ChunkItem, bool hashed)>;

// Reads until `buffer` is full or the file ends (from `at` on, when given, else from the
// file's position); the byte count, or the error.
std::expected<std::size_t, std::error_code> fill(int fd, std::span<std::uint8_t> buffer,
                                                 std::optional<off_t> at = std::nullopt) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = at ? ::pread(fd, buffer.data() + filled, buffer.size() - filled, *at + static_cast<off_t>(filled))
                   : ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

void report(const std::filesystem::path& path, std::error_code ec, const ReaderSink& sink) {
  StorageError error = storage_error_from_display(ec);
  log::error(kFixedSizeChunkerLog, "Failed to read file for chunking",
             {{"path", path.string()}, {"error", error.message()}});
  sink(std::unexpected(std::move(error)), true);
}

PooledBuffer new_buffer(ByteBudget* budget, std::size_t size) {
  return budget ? budget->buffers().take(size) : PooledBuffer(size);
}

// Fills `buffer` up to `chunk_size` bytes or the end of the file. The buffer starts at the
// size the file's length promises (a small file needs no whole chunk of memory) and grows
// when the file turns out longer, so boundaries stay those of full chunks.
std::expected<std::size_t, std::error_code> fill_chunk(int fd, PooledBuffer& buffer, std::size_t chunk_size,
                                                       std::size_t expected, BudgetLease& lease, ByteBudget* budget) {
  buffer = new_buffer(budget, std::min(chunk_size, expected + 1));
  std::size_t filled = 0;
  for (;;) {
    auto n = fill(fd, buffer.span().subspan(filled));
    if (!n) return n;
    filled += *n;
    if (filled < buffer.size() || buffer.size() == chunk_size) break;
    lease.grow(kLeasedPerChunkByte * (chunk_size - buffer.size()));
    PooledBuffer larger = new_buffer(budget, chunk_size);
    std::memcpy(larger.data(), buffer.data(), filled);
    buffer = std::move(larger);
  }
  buffer.resize(filled);
  return filled;
}

// What of a file shows that it changed while it was read.
struct ReadStamp {
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};

  explicit ReadStamp(const struct stat& st) : size(st.st_size), modified(st.st_mtim), changed(st.st_ctim) {}
  bool operator==(const ReadStamp& other) const {
    return size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

bool matches_scan(const struct stat& st, const ScannedFile& scanned) {
  return S_ISREG(st.st_mode) && st.st_size == scanned.size && st.st_mtim.tv_sec == scanned.mtime_seconds &&
         st.st_mtim.tv_nsec == static_cast<long>(scanned.mtime_nanoseconds);
}

// A refusal of the file as it stands now, which the next scan and run look at again.
void refuse(const std::filesystem::path& path, std::string_view reason, const ReaderSink& sink) {
  log::warn(kFixedSizeChunkerLog, "File refused for chunking",
            {{"path", path.string()}, {"error", std::string(reason)}});
  sink(std::unexpected(StorageError::validation(std::string(reason))), true);
}

// Opens `path` for reading without waiting on a pipe or a device and without following a
// link, unless the scan saw a file there that the link's target still is; only a regular
// file is kept. None (after the error item) when the file is refused.
UniqueFd open_source(const std::filesystem::path& path, const std::optional<ScannedFile>& scanned, struct stat& st,
                     const ReaderSink& sink) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kFlags | O_NOFOLLOW));
  if (!fd && errno == ELOOP) {
    // The scan follows links and records the target's size and time under the link's path.
    if (!scanned) {
      refuse(path, kBecameALink, sink);
      return {};
    }
    fd.reset(::open(path.c_str(), kFlags));
    if (fd && (::fstat(fd.get(), &st) != 0 || !matches_scan(st, *scanned))) {
      refuse(path, S_ISREG(st.st_mode) ? kBecameALink : kNotARegularFile, sink);
      return {};
    }
  }
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    report(path, last_os_error(), sink);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    report(path, std::make_error_code(std::errc::is_a_directory), sink);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    refuse(path, kNotARegularFile, sink);
    return {};
  }
  // Reads go as any regular file's do; only the open had to not wait.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Whether the file still is what it was at open, checked once its end has been read: a
// write, a truncation, a growth or a rename over it since then changes one of these.
bool unchanged_since(int fd, const ReadStamp& opened) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && ReadStamp(now) == opened;
}

using Instant = std::chrono::system_clock::time_point;

Instant instant_of(const struct timespec& t) {
  return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::seconds(t.tv_sec) +
                                                               std::chrono::nanoseconds(t.tv_nsec)));
}

// A write moves a file's modification and change times to the file system's clock tick when
// it starts, and not again within that tick: writes in the tick of the file's last times
// leave them as they were. Times without a fraction are whole seconds (ext2 and ext3 with
// small inodes, FAT, whose modification times go in steps of two, most network shares);
// times with one come in ticks of at most 10 ms (exFAT's steps, a 100 Hz kernel clock). The
// times show only when a write began, so the margin past the tick also covers a writer held
// up in the middle of one write (by the scheduler, by the kernel throttling dirty pages): a
// read 50 ms after such a write began still met half of it on a loaded machine (95 of 2,080
// reads kept torn of a file rewritten back to back, load 22 on 11 processors), 200 ms none.
// A writer held up longer than that can still go unseen.
constexpr auto kFineTimes = std::chrono::milliseconds(200);
constexpr auto kWholeSecondTimes = std::chrono::seconds(2) + kFineTimes;

// When a write could no longer leave the file's times as they were at its open: none when
// both times lie further than their granularity from the open (a time much later than the
// open was not set by a write, which takes the clock's time).
std::optional<Instant> settles_at(const struct stat& st, Instant opened) {
  std::optional<Instant> settles;
  for (const struct timespec& t : {st.st_mtim, st.st_ctim}) {
    const Instant at = instant_of(t);
    const auto granularity = t.tv_nsec == 0 ? kWholeSecondTimes : kFineTimes;
    if (at > opened - granularity && at < opened + granularity)
      settles = std::max(settles.value_or(at + granularity), at + granularity);
  }
  return settles;
}

enum class SecondRead { Same, Differs, Stopped };

// The file read again once a write would have moved its times: whether it holds the bytes
// of the first read (chunk by chunk, `digests`) and still has the times and size of its
// open. While it waits, a change of those or a stop request ends it at once.
SecondRead read_again(int fd, const ReadStamp& opened, Instant settles, std::span<const Digest> digests,
                      std::size_t chunk_size, ByteBudget* budget, std::stop_token stop) {
  constexpr auto kLook = std::chrono::milliseconds(20);
  for (auto now = std::chrono::system_clock::now(); now < settles; now = std::chrono::system_clock::now()) {
    if (!sleep_for(std::min<std::chrono::nanoseconds>(settles - now, kLook), stop)) return SecondRead::Stopped;
    if (!unchanged_since(fd, opened)) return SecondRead::Differs;
  }
  // From the budget's pool but not leased from it: a reader that waited for room here while
  // keeping its last chunk could wait for ever on others doing the same.
  PooledBuffer buffer = new_buffer(budget, chunk_size);
  off_t at = 0;
  for (const Digest& digest : digests) {
    auto n = fill(fd, buffer.span(), at);
    if (!n || *n == 0 || sha256(buffer.span().first(*n)) != digest) return SecondRead::Differs;
    at += static_cast<off_t>(*n);
  }
  std::uint8_t past_the_end;
  auto more = fill(fd, std::span(&past_the_end, 1), at);
  if (!more || *more != 0) return SecondRead::Differs;
  return unchanged_since(fd, opened) ? SecondRead::Same : SecondRead::Differs;
}

// Hands each chunk to `sink`, hashed unless `hash` is false (the sink hashes it then). The
// file is read as it is opened, and its bytes must add up to the size the scan recorded
// (else, without a scan, to the size at open): a file under /proc or /sys states a size its
// read does not give. A file whose times lie within their granularity of its open is read a
// second time before its last chunk goes; its chunks are then hashed here, to be compared.
void read_chunks(std::stop_token stop, const std::filesystem::path& path, std::size_t chunk_size,
                 const std::optional<ScannedFile>& scanned, ByteBudget* budget, bool hash, const ReaderSink& sink) {
  struct stat st {};
  UniqueFd file = open_source(path, scanned, st, sink);
  if (!file) return;
  const ReadStamp opened(st);
  const std::optional<Instant> settles = settles_at(st, std::chrono::system_clock::now());
  const std::int64_t expected = scanned ? scanned->size : st.st_size;
  if (st.st_size != expected) return refuse(path, kChangedWhileRead, sink);
  const bool hash_here = hash || settles;
  std::vector<Digest> digests;  // of the chunks read, when the file is read again
  std::size_t remaining = expected > 0 ? static_cast<std::size_t>(expected) : 0;
  for (std::uint32_t index = 0; !stop.stop_requested(); ++index) {
    BudgetLease lease;
    if (budget) {
      auto taken = budget->take(kLeasedPerChunkByte * std::min(chunk_size, remaining + 1), stop);
      if (!taken) return;
      lease = std::move(*taken);
    }
    PooledBuffer buffer;
    auto n = fill_chunk(file.get(), buffer, chunk_size, remaining, lease, budget);
    if (!n) return report(path, n.error(), sink);
    bool last = *n < chunk_size;  // the file ended inside this chunk
    // Before this chunk goes: of a file of one chunk whose size was wrong nothing is stored.
    if (*n > remaining || (last && *n < remaining)) return refuse(path, kChangedWhileRead, sink);
    Digest digest{};
    if (hash_here && *n > 0) digest = sha256(buffer);
    if (settles && *n > 0) digests.push_back(digest);
    // Before the last chunk goes, so that a changed file never counts as read whole.
    if (last && !unchanged_since(file.get(), opened)) return refuse(path, kChangedWhileRead, sink);
    if (last && settles) {
      auto again = read_again(file.get(), opened, *settles, digests, chunk_size, budget, stop);
      if (again == SecondRead::Stopped) return;
      if (again == SecondRead::Differs) return refuse(path, kChangedWhileRead, sink);
    }
    if (*n == 0) return;
    remaining -= *n;
    Chunk chunk{index, std::move(lease), std::move(buffer), static_cast<std::uint32_t>(*n), digest};
    // A gone receiver ends the reader quietly.
    if (!sink(std::move(chunk), hash_here)) return;
    if (last) return;
  }
}

}  // namespace

ChunkStream FixedSizeChunker::chunk_file(std::filesystem::path path, std::shared_ptr<ByteBudget> budget,
                                         std::optional<ScannedFile> scanned, ThreadPool* hash_on) const {
  auto [tx, rx] = Channel<detail::QueuedChunk>(kChunkQueueCapacity);
  std::size_t size = std::min(chunk_size_, kMaxChunkSize);
  std::jthread reader([path = std::move(path), size, budget = std::move(budget), scanned, hash_on,
                       tx = std::move(tx)](std::stop_token stop) mutable {
    read_chunks(stop, path, size, scanned, budget.get(), hash_on == nullptr, [&](ChunkItem item, bool hashed) {
      Task<Digest> hashing;
      // The buffer's bytes stay where they are while the chunk moves: the queued chunk
      // waits for its hashing before it lets them go.
      if (hash_on && item && !hashed)
        hashing = hash_on->spawn([data = std::span<const std::uint8_t>(item->data)] { return sha256(data); });
      return tx.send(detail::QueuedChunk(std::move(item), std::move(hashing)), stop);
    });
  });
  return ChunkStream(std::move(reader), std::move(rx));
}

void FixedSizeChunker::read_file(const std::filesystem::path& path, ByteBudget* budget, const ChunkSink& sink,
                                 const std::optional<ScannedFile>& scanned, std::stop_token stop) const {
  read_chunks(std::move(stop), path, std::min(chunk_size_, kMaxChunkSize), scanned, budget, true,
              [&](ChunkItem item, bool) { return sink(std::move(item)); });
}

}  // namespace vm
