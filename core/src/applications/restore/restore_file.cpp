#include "applications/restore/restore_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <thread>

#include "adapters/chunk_object.h"
#include "applications/job_task.h"
#include "domain/crypto_thread.h"
#include "log/log.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRestoreFileLog = "vaultmere_core::applications::restore::restore_file";

StorageError chunk_list_error(const Uuid& version_id, const std::string& what) {
  return StorageError::internal("Chunk list of file version " + version_id.to_string() + " " + what);
}

// A chunk fetched, decrypted and decompressed, not yet checked: the first `size` bytes of
// `buffer`, which goes back to the first stage once written.
struct DecodedChunk {
  const api::RestoreChunkInfo* chunk;
  Bytes buffer;
  std::size_t size;
};
using DecodedItem = StorageResult<DecodedChunk>;

void chunk_failed(const api::RestoreChunkInfo& chunk, const StorageError& error) {
  log::error(kRestoreFileLog, "Chunk restore failed",
             {{"chunk_index", std::to_string(chunk.chunk_index)}, {"error", error.to_string()}});
}

// One file: chunks fetched and decoded in list order, each checked, written and reported,
// then the file put in place. A file of more than one chunk runs in two stages: the
// calling thread fetches and decodes chunk after chunk while a second one checks each, writes
// it and reports it, so that the hashing and writing of one chunk overlap with fetching and
// decrypting the next. Only checked chunks are written; the first failure of either stage
// ends the file. The plaintext buffers go round between the stages and the fetched
// object's buffer stays with the first, so a file's chunks reuse a few buffers instead of
// faulting in fresh ones.
class FileRestore {
 public:
  static constexpr std::size_t kDecodedAhead = 2;
  // Every buffer there can be: queued, being written, being decoded, and one spare.
  static constexpr std::size_t kBuffers = kDecodedAhead + 2;
  static_assert(kFileRestoreBuffers == kBuffers + 1, "the fetched object's buffer is the one more");

  FileRestore(const StoragePort& source, const std::vector<api::RestoreChunkInfo>& chunks, const RestoreTarget& target,
              const Encryptor& encryptor, FileRestoreTurn& turn)
      : source_(source),
        chunks_(chunks),
        target_(target),
        encryptor_(encryptor),
        turn_(turn),
        out_(target.base, target.relative, target.placement) {}

  std::optional<StorageResult<FileWritten>> run() {
    log::info(kRestoreFileLog, "Starting file restore",
              {{"num_chunks", std::to_string(chunks_.size())}, {"dest", target_.shown.string()}});
    if (chunks_.size() <= 1) {
      Bytes fetched;
      Bytes plain;
      for (const auto& chunk : chunks_) {
        auto size = decode(chunk, fetched, plain);
        if (!size) return end(std::move(size.error()));
        if (!*size) return std::nullopt;
        if (auto written = write(chunk, {plain.data(), **size}); !written) return std::move(written.error());
      }
      return finish();
    }
    Channel<DecodedItem> decoded(kDecodedAhead);
    Channel<Bytes> written(kBuffers);
    std::optional<std::optional<StorageResult<FileWritten>>> outcome;
    // Each stage lets go of its ends of the queues as it returns: that is how the other one
    // learns of its end.
    turn_.run_beside(
        [&, queue = std::move(decoded.receiver), back = std::move(written.sender)]() mutable {
          Receiver<DecodedItem> items = std::move(queue);
          Sender<Bytes> buffers = std::move(back);
          outcome = write_checked(items, buffers);
        },
        [&, next = std::move(decoded.sender), returned = std::move(written.receiver)]() mutable {
          Sender<DecodedItem> items = std::move(next);
          Receiver<Bytes> buffers = std::move(returned);
          fetch_all(items, buffers);
        });
    return std::move(*outcome);
  }

 private:
  // The chunk decoded into `plain`: its size, nothing when the file is to stop, or the error.
  StorageResult<std::optional<std::size_t>> decode(const api::RestoreChunkInfo& chunk, Bytes& fetched, Bytes& plain) {
    if (turn_.stopped()) return std::optional<std::size_t>();
    log::debug(kRestoreFileLog, "Restoring chunk", {{"chunk_index", std::to_string(chunk.chunk_index)}});
    auto size = decode_chunk_into(source_, encryptor_, chunk, fetched, plain);
    if (!size) {
      chunk_failed(chunk, size.error());
      return std::unexpected(std::move(size.error()));
    }
    return std::optional<std::size_t>(*size);
  }

  // The first stage. Returning drops the queue, which ends the second stage after what is
  // queued.
  void fetch_all(Sender<DecodedItem>& next, Receiver<Bytes>& returned) {
    Bytes fetched;
    for (const auto& chunk : chunks_) {
      auto spare = returned.try_receive();
      Bytes plain = spare ? std::move(*spare) : Bytes{};
      auto size = decode(chunk, fetched, plain);
      if (!size) {
        next.send(std::unexpected(std::move(size.error())));
        return;
      }
      if (!*size) return;
      if (!next.send(DecodedChunk{&chunk, std::move(plain), **size})) return;
    }
    all_fetched_ = true;
  }

  // The second stage. Returning drops the queue, which stops the first stage at its next chunk.
  std::optional<StorageResult<FileWritten>> write_checked(Receiver<DecodedItem>& queue, Sender<Bytes>& back) {
    while (auto item = queue.receive()) {
      if (!*item) return end(std::move(item->error()));
      auto& [chunk, buffer, decoded_size] = **item;
      if (auto written = write(*chunk, {buffer.data(), decoded_size}); !written) return std::move(written.error());
      back.send(std::move(buffer));
    }
    // The first stage stopped before the last chunk: the turn said so.
    if (!all_fetched_) return std::nullopt;
    return finish();
  }

  // One decoded chunk checked, written and reported. Nothing when it went well, else how the
  // file ends.
  std::expected<void, std::optional<StorageResult<FileWritten>>> write(const api::RestoreChunkInfo& chunk,
                                                                       std::span<const std::uint8_t> data) {
    if (auto checked = verify_chunk(chunk, data); !checked) {
      chunk_failed(chunk, checked.error());
      return std::unexpected(end(std::move(checked.error())));
    }
    auto size = static_cast<std::uint32_t>(data.size());
    log::debug(kRestoreFileLog, "Chunk restored successfully",
               {{"chunk_index", std::to_string(chunk.chunk_index)}, {"size", std::to_string(size)}});
    if (auto written = out_.append(data); !written) return std::unexpected(write_failed(std::move(written.error())));
    if (!turn_.chunk_written(ChunkRestored{static_cast<std::uint32_t>(chunk.chunk_index), size}))
      return std::unexpected(std::nullopt);
    return {};
  }

  std::optional<StorageResult<FileWritten>> finish() {
    log::info(kRestoreFileLog, "Writing restored file",
              {{"dest", target_.shown.string()}, {"num_chunks", std::to_string(chunks_.size())}});
    // The sync of the file's bytes is done before its turn to take its name, beside the files
    // before it rather than after them.
    if (auto sealed = out_.seal(); !sealed) return write_failed(std::move(sealed.error()));
    if (!turn_.may_take_name()) return std::nullopt;
    auto done = out_.commit([this](int folder) { turn_.sync_folder(folder); });
    if (!done) return write_failed(std::move(done.error()));
    FileWritten written{target_.shown, !done->name};
    if (done->name) written.shown.replace_filename(*done->name);
    return written;
  }

  static std::optional<StorageResult<FileWritten>> end(StorageError error) { return std::unexpected(std::move(error)); }

  static std::optional<StorageResult<FileWritten>> write_failed(StorageError error) {
    log::error(kRestoreFileLog, "Failed to write restored file", {{"error", error.to_string()}});
    return std::unexpected(std::move(error));
  }

  const StoragePort& source_;
  const std::vector<api::RestoreChunkInfo>& chunks_;
  const RestoreTarget& target_;
  const Encryptor& encryptor_;
  FileRestoreTurn& turn_;
  ContainedFile out_;
  bool all_fetched_ = false;
};

// The detached task of restore_file: the file on the task's thread, its reports on the queue.
class QueueTurn final : public FileRestoreTurn {
 public:
  explicit QueueTurn(Sender<FileRestoreReport>& reports) : reports_(reports) {}
  bool chunk_written(ChunkRestored chunk) override { return reports_.send(chunk); }

 private:
  Sender<FileRestoreReport>& reports_;
};

struct RestoreTask {
  std::shared_ptr<const StoragePort> source;
  std::vector<api::RestoreChunkInfo> chunks;
  RestoreTarget target;
  SecretKey key;

  void run(Sender<FileRestoreReport>& reports) {
    QueueTurn turn(reports);
    auto outcome = restore_file_here(*source, chunks, target, key, turn);
    if (!outcome) return;
    if (!*outcome) {
      reports.send(std::unexpected(std::move(outcome->error())));
      return;
    }
    reports.send(std::move(**outcome));
  }
};

}  // namespace

StorageResult<Bytes> decode_chunk(const StoragePort& source, const Encryptor& encryptor,
                                  const api::RestoreChunkInfo& chunk) {
  Bytes fetched;
  Bytes plain;
  auto size = decode_chunk_into(source, encryptor, chunk, fetched, plain);
  if (!size) return std::unexpected(std::move(size.error()));
  plain.resize(*size);
  return plain;
}

StorageResult<std::size_t> decode_chunk_into(const StoragePort& source, const Encryptor& encryptor,
                                             const api::RestoreChunkInfo& chunk, Bytes& fetched, Bytes& plain) {
  const auto& meta = chunk.storage_meta.object_store;
  std::optional<std::span<const std::uint8_t>> registered;
  if (meta.encryption) registered = meta.encryption->nonce;
  return read_chunk_object_into(source, meta.key, registered, chunk.chunk_index, encryptor, fetched, plain);
}

StorageResult<void> verify_chunk(const api::RestoreChunkInfo& chunk, std::span<const std::uint8_t> data) {
  return verify_chunk_plaintext(chunk.chunk_index, chunk.hash, chunk.size, data);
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
    if (index < 0)
      return std::unexpected(chunk_list_error(version_id, "has the invalid index " + std::to_string(index)));
    if (i > 0 && index == chunks[i - 1].chunk_index)
      return std::unexpected(chunk_list_error(version_id, "repeats chunk " + std::to_string(index)));
    if (std::cmp_not_equal(index, i))
      return std::unexpected(chunk_list_error(version_id, "lacks chunk " + std::to_string(i)));
    if (chunks[i].size < 0 || chunks[i].size > static_cast<std::int64_t>(kMaxDecompressedChunkSize))
      return std::unexpected(chunk_list_error(
          version_id, "gives chunk " + std::to_string(index) + " the size " + std::to_string(chunks[i].size)));
    total += chunks[i].size;
  }
  if (total != version_size)
    return std::unexpected(chunk_list_error(
        version_id, "holds " + std::to_string(total) + " bytes, not the version's " + std::to_string(version_size)));
  return chunks;
}

bool ends_restore_run(const StorageError& error) {
  if (error.kind() == StorageError::Kind::AuthTokenExpired) return true;
  auto code = io_error_code(error.source());
  return code == std::errc::no_space_on_device || code == std::errc::read_only_file_system ||
         code == std::error_code(EDQUOT, std::generic_category());
}

void FileRestoreTurn::sync_folder(int folder) {
  // A file system that cannot sync a folder keeps the rename all the same.
  ::fsync(folder);
}

void FileRestoreTurn::run_beside(std::move_only_function<void()> second, std::move_only_function<void()> first) {
  std::thread beside([second = std::move(second)]() mutable {
    second();
    second = nullptr;
    end_thread_crypto_state();
  });
  first();
  beside.join();
}

std::optional<StorageResult<FileWritten>> restore_file_here(const StoragePort& source,
                                                            const std::vector<api::RestoreChunkInfo>& chunks,
                                                            const RestoreTarget& target, const SecretKey& chunk_key,
                                                            FileRestoreTurn& turn) {
  auto encryptor = Encryptor::create(chunk_key.span());
  if (!encryptor) {
    log::error(kRestoreFileLog, "Failed to create encryptor for restore", {{"error", encryptor.error().to_string()}});
    return std::unexpected(std::move(encryptor.error()));
  }
  return FileRestore(source, chunks, target, *encryptor, turn).run();
}

Receiver<FileRestoreReport> restore_file(std::shared_ptr<const StoragePort> source,
                                         std::vector<api::RestoreChunkInfo> chunks, RestoreTarget target,
                                         SecretKey chunk_key) {
  log::Span span("restore_file", {{"dest_path", target.shown.string()},
                                  {"dest", target.shown.string()},
                                  {"num_chunks", std::to_string(chunks.size())}});
  Channel<FileRestoreReport> channel(kFileReportCapacity);
  auto task = std::make_unique<RestoreTask>(
      RestoreTask{std::move(source), std::move(chunks), std::move(target), std::move(chunk_key)});
  // Everything the task holds (the key, the adaptor) goes before the queue closes, so the
  // run sees the end only once the task is done.
  start_job_task(std::move(channel.sender),
                 [task = std::move(task)](Sender<FileRestoreReport>& reports) { task->run(reports); });
  return std::move(channel.receiver);
}

}  // namespace vm
