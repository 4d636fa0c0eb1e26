#include "adapters/fixed_size_chunker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "adapters/posix_file.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kFixedSizeChunkerLog = "vaultmere_core::adapters::fixed_size_chunker";

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads until `buffer` is full or the file ends; the byte count, or the error.
std::expected<std::size_t, std::error_code> fill(int fd, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

void report(const std::filesystem::path& path, std::error_code ec, const ChunkSink& sink) {
  StorageError error = storage_error_from_display(ec);
  log::error(kFixedSizeChunkerLog, "Failed to read file for chunking",
             {{"path", path.string()}, {"error", error.message()}});
  sink(std::unexpected(std::move(error)));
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
    lease.grow(chunk_size - buffer.size());
    PooledBuffer larger = new_buffer(budget, chunk_size);
    std::memcpy(larger.data(), buffer.data(), filled);
    buffer = std::move(larger);
  }
  buffer.resize(filled);
  return filled;
}

void read_chunks(std::stop_token stop, const std::filesystem::path& path, std::size_t chunk_size, ByteBudget* budget,
                 const ChunkSink& sink) {
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return report(path, last_os_error(), sink);
  struct stat st {};
  std::size_t remaining = ::fstat(file.fd(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  for (std::uint32_t index = 0; !stop.stop_requested(); ++index) {
    BudgetLease lease;
    if (budget) {
      auto taken = budget->take(std::min(chunk_size, remaining + 1), stop);
      if (!taken) return;
      lease = std::move(*taken);
    }
    PooledBuffer buffer;
    auto n = fill_chunk(file.fd(), buffer, chunk_size, remaining, lease, budget);
    if (!n) return report(path, n.error(), sink);
    if (*n == 0) return;
    remaining -= std::min(remaining, *n);
    Chunk chunk{index, std::move(lease), std::move(buffer), static_cast<std::uint32_t>(*n), {}};
    chunk.hash = sha256(chunk.data);
    // A gone receiver ends the reader quietly.
    if (!sink(std::move(chunk))) return;
    if (*n < chunk_size) return;  // the file ended inside this chunk
  }
}

}  // namespace

ChunkStream FixedSizeChunker::chunk_file(std::filesystem::path path, std::shared_ptr<ByteBudget> budget) const {
  auto [tx, rx] = Channel<ChunkItem>(kChunkQueueCapacity);
  std::size_t size = std::min(chunk_size_, kMaxChunkSize);
  std::jthread reader(
      [path = std::move(path), size, budget = std::move(budget), tx = std::move(tx)](std::stop_token stop) mutable {
        read_chunks(stop, path, size, budget.get(), [&](ChunkItem item) { return tx.send(std::move(item), stop); });
      });
  return ChunkStream(std::move(reader), std::move(rx));
}

void FixedSizeChunker::read_file(const std::filesystem::path& path, ByteBudget* budget, const ChunkSink& sink) const {
  read_chunks({}, path, std::min(chunk_size_, kMaxChunkSize), budget, sink);
}

}  // namespace vm
