#include "applications/restore/restore_file.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "adapters/chunk_object.h"
#include "applications/job_task.h"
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

// Two stages per file: this task's thread fetches and decodes chunk after chunk, and a
// second thread checks each one, writes it and reports it, so that the hashing and writing
// of one chunk overlap with fetching and decrypting the next. Only checked chunks are
// written, in list order; the first failure of either stage ends the file. The plaintext
// buffers go round between the stages and the fetched object's buffer stays with the
// first, so a file's chunks reuse a few buffers instead of faulting in fresh ones.
struct RestoreTask {
  static constexpr std::size_t kDecodedAhead = 2;
  // Every buffer there can be: queued, being written, being decoded, and one spare.
  static constexpr std::size_t kBuffers = kDecodedAhead + 2;

  std::shared_ptr<const StoragePort> source;
  std::vector<api::RestoreChunkInfo> chunks;
  RestoreTarget target;
  SecretKey key;

  void run(Sender<FileRestoreReport>& reports) {
    auto encryptor = Encryptor::create(key.span());
    if (!encryptor) {
      log::error(kRestoreFileLog, "Failed to create encryptor for restore", {{"error", encryptor.error().to_string()}});
      reports.send(std::unexpected(std::move(encryptor.error())));
      return;
    }
    log::info(kRestoreFileLog, "Starting file restore",
              {{"num_chunks", std::to_string(chunks.size())}, {"dest", target.shown.string()}});
    Channel<DecodedItem> decoded(kDecodedAhead);
    Channel<Bytes> written(kBuffers);
    std::thread writer([this, &reports, queue = std::move(decoded.receiver),
                        back = std::move(written.sender)]() mutable { write_checked(queue, back, reports); });
    {
      Sender<DecodedItem> next = std::move(decoded.sender);
      Receiver<Bytes> returned = std::move(written.receiver);
      Bytes fetched;
      for (const auto& chunk : chunks) {
        log::debug(kRestoreFileLog, "Restoring chunk", {{"chunk_index", std::to_string(chunk.chunk_index)}});
        auto spare = returned.try_receive();
        Bytes plain = spare ? std::move(*spare) : Bytes{};
        auto size = decode_chunk_into(*source, *encryptor, chunk, fetched, plain);
        if (!size) {
          chunk_failed(chunk, size.error());
          next.send(std::unexpected(std::move(size.error())));
          break;
        }
        if (!next.send(DecodedChunk{&chunk, std::move(plain), *size})) break;
      }
    }
    writer.join();
  }

  static void chunk_failed(const api::RestoreChunkInfo& chunk, const StorageError& error) {
    log::error(kRestoreFileLog, "Chunk restore failed",
               {{"chunk_index", std::to_string(chunk.chunk_index)}, {"error", error.to_string()}});
  }

  // The second stage. Returning drops the queue, which stops the first stage at its next chunk.
  void write_checked(Receiver<DecodedItem>& queue, Sender<Bytes>& back, Sender<FileRestoreReport>& reports) const {
    auto write_failed = [&](StorageError error) {
      log::error(kRestoreFileLog, "Failed to write restored file", {{"error", error.to_string()}});
      reports.send(std::unexpected(std::move(error)));
    };
    ContainedFile out(target.base, target.relative, target.placement);
    while (auto item = queue.receive()) {
      if (!*item) {
        reports.send(std::unexpected(std::move(item->error())));
        return;
      }
      auto& [chunk, buffer, decoded_size] = **item;
      std::span<const std::uint8_t> data(buffer.data(), decoded_size);
      if (auto checked = verify_chunk(*chunk, data); !checked) {
        chunk_failed(*chunk, checked.error());
        reports.send(std::unexpected(std::move(checked.error())));
        return;
      }
      auto size = static_cast<std::uint32_t>(data.size());
      log::debug(kRestoreFileLog, "Chunk restored successfully",
                 {{"chunk_index", std::to_string(chunk->chunk_index)}, {"size", std::to_string(size)}});
      if (auto written = out.append(data); !written) return write_failed(std::move(written.error()));
      if (!reports.send(ChunkRestored{static_cast<std::uint32_t>(chunk->chunk_index), size})) return;
      back.send(std::move(buffer));
    }
    log::info(kRestoreFileLog, "Writing restored file",
              {{"dest", target.shown.string()}, {"num_chunks", std::to_string(chunks.size())}});
    auto done = out.commit();
    if (!done) return write_failed(std::move(done.error()));
    FileWritten written{target.shown, !done->name};
    if (done->name) written.shown.replace_filename(*done->name);
    reports.send(std::move(written));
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
