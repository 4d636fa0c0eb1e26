#include "applications/restore/restore_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "adapters/fixed_size_chunker.h"
#include "adapters/posix_file.h"
#include "domain/hash.h"
#include "log/log.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vaultmere_core::applications::restore::restore_file";

StorageResult<void> io_failure(std::error_code ec) { return std::unexpected(storage_error_from_io(ec)); }

// The restored file while it is being written: the temporary file and the folders made for
// it. Unless committed, it removes both when it goes.
class PartialFile {
 public:
  explicit PartialFile(fs::path target) : target_(std::move(target)), temp_(restore_temp_path(target_)) {}
  ~PartialFile() { discard(); }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  StorageResult<void> append(std::span<const std::uint8_t> data) {
    if (auto opened = open(); !opened) return opened;
    if (!write_all(fd_, data.data(), data.size())) return io_failure(last_os_error());
    written_ += data.size();
    // Start writing back what is there, so that the sync at the end has little left to do.
    if (written_ - flushed_ >= kWritebackStep) {
      ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
    }
    return {};
  }

  // Syncs the temporary file, renames it over the target and syncs the folder.
  StorageResult<void> commit() {
    if (auto opened = open(); !opened) return opened;
    std::error_code ec;
    if (::fsync(fd_) != 0) ec = last_os_error();
    if (::close(fd_) != 0 && !ec) ec = last_os_error();
    fd_ = -1;
    if (!ec && ::rename(temp_.c_str(), target_.c_str()) != 0) ec = last_os_error();
    if (ec) return io_failure(ec);
    committed_ = true;
    int dir = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return {};
    // The rename has happened; a file system that cannot sync a folder keeps it all the same.
    ::fsync(dir);
    ::close(dir);
    return {};
  }

  void discard() {
    if (committed_) return;
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (created_) ::unlink(temp_.c_str());
    created_ = false;
    for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) ::rmdir(it->c_str());
    made_folders_.clear();
  }

 private:
  fs::path folder() const { return target_.has_parent_path() ? target_.parent_path() : fs::path("."); }

  StorageResult<void> make_folders() {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder(); !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0777) == 0)
        made_folders_.push_back(*it);
      else if (errno != EEXIST)
        return io_failure(last_os_error());
    }
    return {};
  }

  StorageResult<void> open() {
    if (fd_ >= 0) return {};
    if (auto made = make_folders(); !made) return made;
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    fd_ = ::open(temp_.c_str(), kFlags, 0666);
    // A temporary file left by a restore that was killed: it is ours to replace.
    if (fd_ < 0 && errno == EEXIST && ::unlink(temp_.c_str()) == 0) fd_ = ::open(temp_.c_str(), kFlags, 0666);
    if (fd_ < 0) return io_failure(last_os_error());
    created_ = true;
    return {};
  }

  static constexpr std::uint64_t kWritebackStep = 16 << 20;

  fs::path target_;
  fs::path temp_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
  bool created_ = false;
  bool committed_ = false;
  std::vector<fs::path> made_folders_;
};

StorageError chunk_list_error(const Uuid& version_id, const std::string& what) {
  return StorageError::internal("Chunk list of file version " + version_id.to_string() + " " + what);
}

// A chunk fetched, decrypted and decompressed, not yet checked.
struct DecodedChunk {
  const api::RestoreChunkInfo* chunk;
  Bytes data;
};
using DecodedItem = StorageResult<DecodedChunk>;

// Two stages per file: this task's thread fetches and decodes chunk after chunk, and a
// second thread checks each one, writes it and reports it, so that the hashing and writing
// of one chunk overlap with fetching and decrypting the next. Only checked chunks are
// written, in list order; the first failure of either stage ends the file.
struct FileTask {
  static constexpr std::size_t kDecodedAhead = 2;

  std::shared_ptr<const StoragePort> source;
  std::vector<api::RestoreChunkInfo> chunks;
  fs::path target;
  SecretKey key;

  void run(Sender<FileRestoreReport>& reports) {
    auto encryptor = Encryptor::create(key.span());
    if (!encryptor) {
      log::error(kTarget, "Failed to create encryptor for restore", {{"error", encryptor.error().to_string()}});
      reports.send(std::unexpected(std::move(encryptor.error())));
      return;
    }
    log::info(kTarget, "Starting file restore",
              {{"num_chunks", std::to_string(chunks.size())}, {"dest", target.string()}});
    Channel<DecodedItem> decoded(kDecodedAhead);
    std::thread writer([this, &reports, queue = std::move(decoded.receiver)]() mutable { write_checked(queue, reports); });
    {
      Sender<DecodedItem> next = std::move(decoded.sender);
      for (const auto& chunk : chunks) {
        log::debug(kTarget, "Restoring chunk", {{"chunk_index", std::to_string(chunk.chunk_index)}});
        auto data = decode_chunk(*source, *encryptor, chunk);
        if (!data) {
          chunk_failed(chunk, data.error());
          next.send(std::unexpected(std::move(data.error())));
          break;
        }
        if (!next.send(DecodedChunk{&chunk, std::move(*data)})) break;
      }
    }
    writer.join();
  }

  static void chunk_failed(const api::RestoreChunkInfo& chunk, const StorageError& error) {
    log::error(kTarget, "Chunk restore failed",
               {{"chunk_index", std::to_string(chunk.chunk_index)}, {"error", error.to_string()}});
  }

  // The second stage. Returning drops the queue, which stops the first stage at its next chunk.
  void write_checked(Receiver<DecodedItem>& queue, Sender<FileRestoreReport>& reports) const {
    auto write_failed = [&](StorageError error) {
      log::error(kTarget, "Failed to write restored file", {{"error", error.to_string()}});
      reports.send(std::unexpected(std::move(error)));
    };
    PartialFile out(target);
    while (auto item = queue.receive()) {
      if (!*item) {
        reports.send(std::unexpected(std::move(item->error())));
        return;
      }
      auto& [chunk, data] = **item;
      if (auto checked = verify_chunk(*chunk, data); !checked) {
        chunk_failed(*chunk, checked.error());
        reports.send(std::unexpected(std::move(checked.error())));
        return;
      }
      auto size = static_cast<std::uint32_t>(data.size());
      log::debug(kTarget, "Chunk restored successfully",
                 {{"chunk_index", std::to_string(chunk->chunk_index)}, {"size", std::to_string(size)}});
      if (auto written = out.append(data); !written) return write_failed(std::move(written.error()));
      if (!reports.send(ChunkRestored{static_cast<std::uint32_t>(chunk->chunk_index), size})) return;
    }
    log::info(kTarget, "Writing restored file",
              {{"dest", target.string()}, {"num_chunks", std::to_string(chunks.size())}});
    if (auto done = out.commit(); !done) write_failed(std::move(done.error()));
  }
};

}  // namespace

StorageResult<Bytes> decode_chunk(const StoragePort& source, const Encryptor& encryptor,
                                  const api::RestoreChunkInfo& chunk) {
  const auto& meta = chunk.storage_meta.object_store;
  auto fetched = source.get(meta.key);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (!meta.encryption)
    return std::unexpected(StorageError::internal("Chunk " + std::to_string(chunk.chunk_index) +
                                                  " has no encryption metadata — cannot decrypt"));
  auto compressed = encryptor.decrypt(EncryptedData{meta.encryption->nonce, std::move(*fetched)});
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  return decompress_chunk(*compressed);
}

StorageResult<void> verify_chunk(const api::RestoreChunkInfo& chunk, std::span<const std::uint8_t> data) {
  auto index = std::to_string(chunk.chunk_index);
  Digest digest = sha256(data);
  if (!std::ranges::equal(digest, chunk.hash))
    return std::unexpected(StorageError::internal("Chunk " + index + " hash mismatch: expected " + hex_encode(chunk.hash) +
                                                  ", got " + hex_encode(digest)));
  if (std::cmp_not_equal(data.size(), chunk.size))
    return std::unexpected(StorageError::internal("Chunk " + index + " holds " + std::to_string(data.size()) +
                                                  " bytes, not the recorded " + std::to_string(chunk.size)));
  return {};
}

StorageResult<RestoredChunk> decrypt_and_verify_chunk(const StoragePort& source, const Encryptor& encryptor,
                                                      const api::RestoreChunkInfo& chunk) {
  auto data = decode_chunk(source, encryptor, chunk);
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto checked = verify_chunk(chunk, *data); !checked) return std::unexpected(std::move(checked.error()));
  auto size = static_cast<std::uint32_t>(data->size());
  return RestoredChunk{std::move(*data), static_cast<std::uint32_t>(chunk.chunk_index), size};
}

StorageResult<std::vector<api::RestoreChunkInfo>> complete_chunk_list(std::vector<api::RestoreChunkInfo> chunks,
                                                                      const Uuid& version_id,
                                                                      std::int64_t version_size) {
  std::ranges::stable_sort(chunks, {}, &api::RestoreChunkInfo::chunk_index);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto index = chunks[i].chunk_index;
    if (index < 0) return std::unexpected(chunk_list_error(version_id, "has the invalid index " + std::to_string(index)));
    if (i > 0 && index == chunks[i - 1].chunk_index)
      return std::unexpected(chunk_list_error(version_id, "repeats chunk " + std::to_string(index)));
    if (std::cmp_not_equal(index, i))
      return std::unexpected(chunk_list_error(version_id, "lacks chunk " + std::to_string(i)));
    if (chunks[i].size < 0 || chunks[i].size > static_cast<std::int64_t>(kMaxDecompressedChunkSize))
      return std::unexpected(
          chunk_list_error(version_id, "gives chunk " + std::to_string(index) + " the size " + std::to_string(chunks[i].size)));
    total += chunks[i].size;
  }
  if (total != version_size)
    return std::unexpected(chunk_list_error(version_id, "holds " + std::to_string(total) + " bytes, not the version's " +
                                                            std::to_string(version_size)));
  return chunks;
}

fs::path restore_temp_path(const fs::path& target) {
  fs::path temp = target;
  temp += std::string(kTempSuffix);
  return temp;
}

Receiver<FileRestoreReport> restore_file(std::shared_ptr<const StoragePort> source,
                                         std::vector<api::RestoreChunkInfo> chunks, fs::path target,
                                         SecretKey chunk_key) {
  log::Span span("restore_file", {{"dest_path", target.string()},
                                  {"dest", target.string()},
                                  {"num_chunks", std::to_string(chunks.size())}});
  Channel<FileRestoreReport> channel(kFileReportCapacity);
  auto task = std::make_unique<FileTask>(
      FileTask{std::move(source), std::move(chunks), std::move(target), std::move(chunk_key)});
  std::thread([task = std::move(task), reports = std::move(channel.sender)]() mutable {
    task->run(reports);
    // Everything the task holds (the key, the adaptor) goes before the queue closes, so the
    // run sees the end only once the task is done.
    task.reset();
    Sender<FileRestoreReport> last = std::move(reports);
  }).detach();
  return std::move(channel.receiver);
}

}  // namespace vm
