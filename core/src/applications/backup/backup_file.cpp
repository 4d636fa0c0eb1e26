#include "applications/backup/backup_file.h"

#include <algorithm>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <utility>

#include "adapters/fixed_size_chunker.h"
#include "applications/backup/chunk_lookahead.h"
#include "applications/backup/chunk_writes.h"
#include "applications/backup/object_turns.h"
#include "applications/backup/seal_pool.h"
#include "applications/job_task.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kBackupFileLog = "vaultmere_core::applications::backup::backup_file";

using api::FileVersionStatus;
using Status = FileVersionStatus::Kind;

std::string flag(bool b) { return b ? "true" : "false"; }

api::ChunkStorageMeta storage_meta(const std::string& key, const Digest& hash, const std::optional<Bytes>& nonce) {
  api::ChunkObjectStoreMeta meta{.key = key, .hash = hex_encode(hash), .encryption = std::nullopt};
  if (nonce) meta.encryption = api::ChunkEncryptionMeta{.nonce = *nonce};
  return {std::move(meta)};
}

FileBackupEvent failed(StorageError error) { return {FileBackupEvent::Failed{std::move(error)}}; }

// The file's task. The report queue closes only once the task is gone (start_job_task),
// when nothing of it is left that could still touch the storage or the service.
class FileTask {
 public:
  FileTask(const CoreServices& services, std::unique_ptr<StoragePort> storage, BackupCandidate candidate,
           const Uuid& config_id, const Uuid& device_id, const Uuid& storage_id, const Uuid& user_id,
           std::shared_ptr<const ChunkObjectWriter> sealer, std::shared_ptr<ByteBudget> budget)
      : versions_(services.remote_file_version_api),
        chunks_(services.chunk_api),
        storage_(std::move(storage)),
        candidate_(std::move(candidate)),
        config_id_(config_id),
        device_id_(device_id),
        storage_id_(storage_id),
        user_id_(user_id),
        sealer_(std::move(sealer)),
        budget_(std::move(budget)) {}

  std::int64_t size() const { return candidate_.size; }
  void check_lock_with(LockCheck check) { lock_kept_ = std::move(check); }
  void stop_with(std::stop_token stop) { stop_ = std::move(stop); }

  void backup_file_task(Sender<FileBackupEvent>& events) {
    events_ = &events;
    auto version = create_file_version();
    if (!version) return;
    version_id_ = *version;
    log::info(kBackupFileLog, "Backing up file",
              {{"file_size", std::to_string(candidate_.size)}, {"version", std::to_string(candidate_.version)}});

    const FixedSizeChunker chunker(kChunkReadSize);
    // A link at the path is read only while its target is the file the scan recorded.
    const ScannedFile scanned{candidate_.size, candidate_.mtime.unix_seconds(), candidate_.mtime.subsec_nanos()};
    bool gone = false;
    if (runs_on_the_caller(candidate_.size)) {
      // A file of one chunk gains nothing from a reader, a look-ahead thread or writers.
      std::unordered_set<std::string> to_store;
      chunker.read_file(
          candidate_.path, budget_.get(),
          [&](ChunkItem item) {
            gone =
                !report(upload_chunk(prepare_chunk(std::move(item), *storage_, user_id_, to_store, nullptr, budget_)));
            return !gone;
          },
          scanned, stop_);
      // A stop ends the read early without an error item: what was read is not the file.
      if (stop_.stop_requested()) return;
    } else {
      ChunkLookahead ahead(chunker.chunk_file(candidate_.path, budget_, scanned, &seal_pool()), *storage_, sealer_,
                           user_id_, budget_);
      const auto chunks = static_cast<std::size_t>((candidate_.size + kMaxChunkSize - 1) / kMaxChunkSize);
      ChunkWrites writes(std::min(kChunkWritesInFlight, chunks));
      writes_ = &writes;
      while (!gone) {
        // A chunk in flight holds its turn on the object, which another file may wait for:
        // the wait for the look-ahead ends when the oldest write is done, to register it.
        auto prepared = writes.empty() ? ahead.next() : ahead.next(writes.oldest_written());
        if (prepared) {
          gone = !store_ahead(std::move(*prepared));
        } else if (writes.empty()) {
          break;
        } else {
          gone = !register_oldest();
        }
      }
      if (!gone) gone = !register_written();
      writes_ = nullptr;
    }
    if (gone) return;
    if (any_failed_) return;
    log::info(kBackupFileLog, "File backup completed", {{"total_chunks", std::to_string(counter_)}});
    if (!set_status(Status::UploadCompleted, "Failed to mark file version as UploadCompleted")) return;
    if (!set_status(Status::VerifiedOnRemoteStorage, "Failed to mark file version as VerifiedOnRemoteStorage")) return;
    events_->send({FileBackupEvent::Completed{version_id_}});
  }

 private:
  std::optional<Uuid> create_file_version() {
    api::CreateFileVersionRequest request{.backup_config_id = config_id_,
                                          .device_id = device_id_,
                                          .storage_id = storage_id_,
                                          .size = candidate_.size,
                                          .status = {Status::Uploading},
                                          .local_file_updated_at = candidate_.mtime,
                                          .version = candidate_.version,
                                          .encrypted_name = candidate_.encrypted_name,
                                          .name_nonce = candidate_.encrypted_name_nonce,
                                          .name_blind_index = candidate_.blind_index};
    auto created = versions_.create(request);
    if (!created) {
      StorageError e = storage_error_from_api(created.error());
      log::error(kBackupFileLog, "Failed to create file version", {{"error", e.to_string()}});
      events_->send(failed(std::move(e)));
      return std::nullopt;
    }
    log::debug(kBackupFileLog, "File version created",
               {{"version", std::to_string(candidate_.version)}, {"version_id", created->id.to_string()}});
    return created->id;
  }

  // A status change the file cannot do without: its failure fails the file.
  bool set_status(Status status, std::string_view failure_message) {
    auto r = versions_.update_status({.id = version_id_, .status = {status}});
    if (r) return true;
    log::error(kBackupFileLog, failure_message,
               {{"version_id", version_id_.to_string()}, {"error", r.error().to_string()}});
    events_->send(failed(storage_error_from_api(r.error())));
    return false;
  }

  // Sends one chunk's report; false once the file has failed or nobody reads the reports.
  // Then nothing after this chunk is stored or registered (the reader stops at the first
  // failure, and a task still storing chunks would outlive its run), so the version must
  // not be marked as complete either.
  bool report(FileBackupEvent result) {
    bool failed_now = std::holds_alternative<FileBackupEvent::Failed>(result.value);
    any_failed_ = any_failed_ || failed_now;
    return events_->send(std::move(result)) && !failed_now;
  }

  // A chunk of a file of several. An object to write goes to a writer while the next chunks
  // are handled; every other chunk (a failure, one found stored or repeating an earlier
  // one) waits until the chunks before it are registered and is then stored as a lone
  // chunk. False once the file has failed or nobody reads the reports; then no write is left
  // running.
  bool store_ahead(PreparedChunk p) {
    if (p.failure || p.found != PreparedChunk::Found::Absent)
      return register_written() && report(upload_chunk(std::move(p)));
    PendingChunk c = begin(std::move(p));
    bool waited = false;
    if (auto turn = object_turns().try_take(turn_key(c.p.key))) {
      c.turn.emplace(std::move(*turn));
    } else {
      // Another file has the object: the turns of this file's writes go first.
      if (!register_written()) return false;
      c.turn.emplace(object_turns().take(turn_key(c.p.key), waited));
      waited = true;
    }
    // With a wait behind it nothing of this file is in flight any more, so what follows
    // keeps the chunks' order.
    if (waited)
      if (auto failure = look_again(c)) return report(std::move(*failure));
    if (c.existed) return report(register_chunk(c));
    auto sealed = c.sealed ? std::move(*c.sealed) : seal(*sealer_, c.p.plaintext, budget_.get());
    if (!sealed) return register_written() && report(failed(std::move(sealed.error())));
    if (writes_->full() && !register_oldest()) return false;
    c.uploaded_size = static_cast<std::uint32_t>(sealed->object.size());
    c.nonce = std::move(sealed->nonce);
    // Only a chunk found stored needs its plaintext again (to replace a stale object).
    c.p.plaintext = PooledBuffer();
    writes_->start(*storage_, std::move(c), std::move(sealed->object));
    return true;
  }

  // Registers the oldest chunk in flight once its object is written, and reports it; false
  // as report, after waiting for the writes still running.
  bool register_oldest() {
    PendingChunk c = writes_->take_oldest();
    auto written = c.write.join();
    bool sent;
    if (written) {
      stored(c);
      sent = report(register_chunk(c));
    } else {
      sent = report(failed(std::move(written.error())));
    }
    if (sent) return true;
    writes_->abandon();
    return false;
  }

  bool register_written() {
    while (!writes_->empty())
      if (!register_oldest()) return false;
    return true;
  }

  // A chunk taken in file order, with its sealing done ahead (if any) joined.
  PendingChunk begin(PreparedChunk p) {
    PendingChunk c;
    c.existed = p.found == PreparedChunk::Found::Present;
    c.p = std::move(p);
    c.n = counter_++;
    if (c.p.sealing.valid()) {
      SealedAhead done = c.p.sealing.join();
      c.sealed = std::move(done.sealed);
      c.p.plaintext = std::move(done.plaintext);
    }
    return c;
  }

  std::string turn_key(const std::string& key) const { return storage_id_.to_string() + "/" + key; }

  // After a wait for the object's turn: another file wrote it meanwhile, and it is stored, as
  // a later look would have found it.
  std::optional<FileBackupEvent> look_again(PendingChunk& c) {
    auto exists = storage_->exists(c.p.key);
    if (!exists) return failed(std::move(exists.error()));
    c.existed = *exists;
    return std::nullopt;
  }

  void stored(const PendingChunk& c) {
    stored_.insert(c.p.key);
    log::debug(kBackupFileLog, "Chunk uploaded",
               {{"key", c.p.key},
                {"uploaded_size", std::to_string(c.uploaded_size)},
                {"original_size", std::to_string(c.p.size)}});
  }

  // One chunk stored and registered before the next is looked at.
  FileBackupEvent upload_chunk(PreparedChunk prepared) {
    PendingChunk c = begin(std::move(prepared));
    PreparedChunk& p = c.p;
    if (p.failure) return failed(std::move(*p.failure));
    if (p.found == PreparedChunk::Found::EarlierInFile) {
      c.existed = stored_.contains(p.key);
      // When the earlier chunk's write failed, this chunk is on its own again.
      if (!c.existed) {
        auto exists = storage_->exists(p.key);
        if (!exists) return failed(std::move(exists.error()));
        c.existed = *exists;
      }
    }
    {
      // Also a chunk found stored takes its turn: the object may be another file's that is
      // not registered yet, and registering it first would make it look stale.
      bool waited = false;
      c.turn.emplace(object_turns().take(turn_key(p.key), waited));
      if (waited && !c.existed)
        if (auto failure = look_again(c)) return std::move(*failure);
    }
    if (!c.existed) {
      auto sealed = c.sealed ? std::move(*c.sealed) : seal(*sealer_, p.plaintext, budget_.get());
      if (!sealed) return failed(std::move(sealed.error()));
      c.uploaded_size = static_cast<std::uint32_t>(sealed->object.size());
      if (auto r = storage_->put_view(p.key, sealed->object); !r) return failed(std::move(r.error()));
      c.nonce = std::move(sealed->nonce);
      stored(c);
    }
    return register_chunk(c);
  }

  // The registration of a chunk whose object is stored, in file order.
  FileBackupEvent register_chunk(PendingChunk& c) {
    const PreparedChunk& p = c.p;
    const std::uint32_t n = c.n;
    const bool existed = c.existed;
    if (existed) log::debug(kBackupFileLog, "Chunk deduplicated (exists in storage)", {{"key", p.key}});
    // Once the storage lock is lost a collection elsewhere may delete what was found here.
    if (lock_kept_)
      if (auto kept = lock_kept_(); !kept) return failed(std::move(kept.error()));
    api::CreateChunkRequest request{.hash = Bytes(p.hash.begin(), p.hash.end()),
                                    .size = p.size,
                                    .storage_id = storage_id_,
                                    .remote_file_version_id = version_id_,
                                    .chunk_index = static_cast<std::int32_t>(n),
                                    .storage_meta = storage_meta(p.key, p.hash, c.nonce),
                                    .status_history = {{.timestamp = DateTime::now()}}};
    auto registered = chunks_.create(request);
    if (!registered) return failed(storage_error_from_api(registered.error()));
    log::debug(kBackupFileLog, "Chunk registered",
               {{"chunk_index", std::to_string(n)},
                {"storage_key", p.key},
                {"deduplicated", flag(existed)},
                {"existed_in_db", flag(registered->existed_in_db)}});

    bool stale = existed && !registered->existed_in_db;
    if (stale) {
      log::warn(kBackupFileLog, "Stale S3 chunk detected (exists in S3 but not in DB). Re-uploading.",
                {{"chunk_index", std::to_string(n)}, {"hash", p.key}});
      auto sealed = seal(*sealer_, p.plaintext, budget_.get());
      if (!sealed) return failed(std::move(sealed.error()));
      if (auto r = storage_->put_view(p.key, sealed->object); !r) return failed(std::move(r.error()));
      c.nonce = std::move(sealed->nonce);
    }
    // A record the service already had names the nonce of an earlier object, so an object
    // written here for it needs its nonce recorded too.
    if (stale || (!existed && registered->existed_in_db)) {
      auto r = chunks_.update_storage_meta(
          {.chunk_id = registered->id, .storage_meta = storage_meta(p.key, p.hash, c.nonce)});
      if (!r) return failed(storage_error_from_api(r.error()));
    }
    return {FileBackupEvent::ChunkDone{.chunk_index = p.index,
                                       .hash = p.hash,
                                       .chunk_size = p.size,
                                       .uploaded_size = c.uploaded_size,
                                       .deduplicated = existed && !stale}};
  }

  Sender<FileBackupEvent>* events_ = nullptr;
  // Only the clients it calls: a copy of all the services bumped a dozen counters shared by
  // every file in flight, for every file.
  HttpRemoteFileVersionApi versions_;
  HttpChunkApi chunks_;
  std::unique_ptr<StoragePort> storage_;
  BackupCandidate candidate_;
  Uuid config_id_, device_id_, storage_id_, user_id_;
  std::shared_ptr<const ChunkObjectWriter> sealer_;
  std::shared_ptr<ByteBudget> budget_;
  LockCheck lock_kept_;
  std::stop_token stop_;  // of a file of one chunk, whose read it ends
  Uuid version_id_;
  // Keys this task has written: a later chunk with the same content finds its object there.
  std::unordered_set<std::string> stored_;
  std::uint32_t counter_ = 0;  // chunks taken in file order
  bool any_failed_ = false;
  ChunkWrites* writes_ = nullptr;  // of a file of several chunks, while they are stored
};

}  // namespace

bool runs_on_the_caller(std::int64_t file_size) { return file_size <= static_cast<std::int64_t>(kMaxChunkSize); }

Receiver<FileBackupEvent> backup_file(const CoreServices& services, std::unique_ptr<StoragePort> storage,
                                      BackupCandidate candidate, const Uuid& backup_config_id, const Uuid& device_id,
                                      const Uuid& storage_id, const Uuid& user_id,
                                      std::shared_ptr<const ChunkObjectWriter> sealer,
                                      std::shared_ptr<ByteBudget> chunk_budget, LockCheck lock_kept,
                                      std::stop_token stop) {
  log::Span span("backup_file");
  log::info(kBackupFileLog, "backup_file",
            {{"backup_config_id", backup_config_id.to_string()},
             {"device_id", device_id.to_string()},
             {"storage_id", storage_id.to_string()},
             {"user_id", user_id.to_string()},
             {"version", std::to_string(candidate.version)},
             {"size", std::to_string(candidate.size)}});
  Channel<FileBackupEvent> channel(kFileEventQueueCapacity);
  auto task = std::make_unique<FileTask>(services, std::move(storage), std::move(candidate), backup_config_id,
                                         device_id, storage_id, user_id, std::move(sealer), std::move(chunk_budget));
  task->check_lock_with(std::move(lock_kept));
  task->stop_with(std::move(stop));
  if (runs_on_the_caller(task->size())) {
    // A file of one chunk sends at most three reports, which its queue holds: handing it to
    // another thread and its reports back would cost more than the file's own work.
    task->backup_file_task(channel.sender);
    task.reset();
    { Sender<FileBackupEvent> last = std::move(channel.sender); }
    return std::move(channel.receiver);
  }
  start_job_task(std::move(channel.sender),
                 [task = std::move(task)](Sender<FileBackupEvent>& events) { task->backup_file_task(events); });
  return std::move(channel.receiver);
}

}  // namespace vm
