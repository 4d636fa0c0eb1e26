#include "applications/backup/backup_file.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "adapters/fixed_size_chunker.h"
#include "applications/job_task.h"
#include "domain/crypto_thread.h"
#include "log/log.h"
#include "runtime/processors.h"
#include "runtime/thread_pool.h"

namespace vm {
namespace {

constexpr std::string_view kBackupFileLog = "vaultmere_core::applications::backup::backup_file";

// Chunks tested and being sealed behind the one being stored. With the chunker's queue
// this bounds a file's memory, whatever its size.
constexpr std::size_t kLookahead = 8;

using api::FileVersionStatus;
using Status = FileVersionStatus::Kind;

std::string flag(bool b) { return b ? "true" : "false"; }

// Hashing, compression and encryption of chunks ahead of a file of several chunks, shared by
// every file task of the process: as many at once as there are processors, however many
// files are in flight. Its tasks never wait on a file's task. Leaked: a detached task may
// still hand it work while the process exits.
ThreadPool& seal_pool() {
  static ThreadPool* pool = new ThreadPool(std::max<std::size_t>(2, usable_processors()));
  return *pool;
}

// Where a chunk's object is written: the budget's buffers, when the file has a budget.
BufferPool* pool_of(ByteBudget* budget) { return budget ? &budget->buffers() : nullptr; }

// A sealing done ahead on the pool; the plaintext comes back with it, for a chunk that
// turns out to be stored already or stale after all.
struct Sealed {
  StorageResult<SealedChunkObject> sealed;
  PooledBuffer plaintext;
};

// Writers of one object in this process take turns, so that its write, its registration and
// any nonce update of one writer never interleave with another's: the later writer finds the
// object stored and registered, instead of writing it again or taking it for stale. (Writers
// in other processes write the same bytes under the same nonce, or with another compressor
// other bytes that carry their own nonce.) Keys are "{storage id}/{object key}".
class ObjectTurns {
 public:
  class Turn {
   public:
    Turn(ObjectTurns& turns, std::string key) : turns_(&turns), key_(std::move(key)) {}
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)), key_(std::move(other.key_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_) turns_->release(key_);
    }

   private:
    ObjectTurns* turns_;
    std::string key_;
  };

  // Waits while another writer has the object; `waited` tells whether it had to.
  Turn take(std::string key, bool& waited) {
    std::unique_lock lock(mutex_);
    waited = false;
    while (busy_.contains(key)) {
      waited = true;
      released_.wait(lock);
    }
    busy_.insert(key);
    return Turn(*this, std::move(key));
  }

  // The turn if nobody has the object; never waits. A writer holding turns already must not
  // wait for another: two writers could each wait for an object the other holds.
  std::optional<Turn> try_take(std::string key) {
    std::lock_guard lock(mutex_);
    if (busy_.contains(key)) return std::nullopt;
    busy_.insert(key);
    return Turn(*this, std::move(key));
  }

 private:
  void release(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(key);
    }
    released_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_set<std::string> busy_;
};

// Process-wide: two jobs of different configurations may write to one storage. Leaked, as
// detached file tasks may still use it while the process exits.
ObjectTurns& object_turns() {
  static ObjectTurns* turns = new ObjectTurns();
  return *turns;
}

// One chunk as the look-ahead left it for storing.
struct Prepared {
  enum class Found { Absent, Present, EarlierInFile };

  // The chunk buffer's share of the budget: held until the chunk is stored (and, for a chunk
  // found stored, registered), which bounds its plaintext and its sealed copy alike.
  // Released after the buffers.
  BudgetLease lease;

  std::optional<StorageError> failure;  // the chunker's error or the storage's answer
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  Digest hash{};
  std::string key;
  Found found = Found::Absent;
  // Present and EarlierInFile keep the plaintext, Absent hands it to its sealing.
  PooledBuffer plaintext;
  Task<Sealed> sealing;
};

// One item of the chunker made ready for storing: its key, whether the storage holds it, and
// for a chunk to upload its sealing, started on the pool when `seal_ahead` is given. A key
// that an earlier chunk of this file is about to store is left for the task to decide: it
// exists only once that chunk's write has succeeded.
Prepared prepare(ChunkItem item, const StoragePort& storage, const Uuid& user_id,
                 std::unordered_set<std::string>& to_store, const std::shared_ptr<const ChunkObjectWriter>& seal_ahead,
                 const std::shared_ptr<ByteBudget>& budget) {
  Prepared p;
  if (!item.has_value()) {
    p.failure = std::move(item.error());
    return p;
  }
  Chunk& chunk = *item;
  p.lease = std::move(chunk.lease);
  p.index = chunk.index;
  p.size = chunk.size;
  p.hash = chunk.hash;
  p.key = chunk_object_key(user_id, chunk.hash);
  auto exists = storage.exists(p.key);
  if (!exists) {
    p.failure = std::move(exists.error());
  } else if (*exists) {
    p.found = Prepared::Found::Present;
    p.plaintext = std::move(chunk.data);
  } else if (to_store.contains(p.key)) {
    p.found = Prepared::Found::EarlierInFile;
    p.plaintext = std::move(chunk.data);
  } else {
    to_store.insert(p.key);
    if (seal_ahead)
      p.sealing = seal_pool().spawn([sealer = seal_ahead, data = std::move(chunk.data), budget]() mutable {
        auto sealed = sealer->write(data, pool_of(budget.get()));
        return Sealed{std::move(sealed), std::move(data)};
      });
    else
      p.plaintext = std::move(chunk.data);
  }
  return p;
}

// Prepares the chunks of a file of several chunks on a thread of its own, at most
// kLookahead ahead of the task.
class Lookahead {
 public:
  Lookahead(ChunkStream stream, const StoragePort& storage, std::shared_ptr<const ChunkObjectWriter> sealer,
            Uuid user_id, std::shared_ptr<ByteBudget> budget) {
    Channel<Prepared> channel(kLookahead);
    prepared_ = std::move(channel.receiver);
    thread_ = std::jthread([stream = std::move(stream), &storage, sealer = std::move(sealer), user_id,
                            out = std::move(channel.sender), budget = std::move(budget)](std::stop_token stop) mutable {
      std::unordered_set<std::string> to_store;
      while (auto item = stream.next(stop))
        if (!out.send(prepare(std::move(*item), storage, user_id, to_store, sealer, budget), stop)) return;
    });
  }
  ~Lookahead() {
    // The receiver goes first, so that a look-ahead waiting to hand over a chunk is freed.
    prepared_ = Receiver<Prepared>();
    thread_.request_stop();
  }
  Lookahead(const Lookahead&) = delete;
  Lookahead& operator=(const Lookahead&) = delete;

  // The next chunk; nothing once the file is done, or when `stop` is requested while
  // waiting.
  std::optional<Prepared> next(std::stop_token stop = {}) { return prepared_.receive(std::move(stop)); }

 private:
  Receiver<Prepared> prepared_;
  std::jthread thread_;
};

api::ChunkStorageMeta storage_meta(const std::string& key, const Digest& hash, const std::optional<Bytes>& nonce) {
  api::ChunkObjectStoreMeta meta{.key = key, .hash = hex_encode(hash), .encryption = std::nullopt};
  if (nonce) meta.encryption = api::ChunkEncryptionMeta{.nonce = *nonce};
  return {std::move(meta)};
}

FileBackupEvent failed(StorageError error) { return {FileBackupEvent::Failed{std::move(error)}}; }

// A chunk past its look-ahead: its turn on the object and, for an object to write, its
// sealed form and then what its registration names.
struct Pending {
  Prepared p;
  std::uint32_t n = 0;  // the registration's chunk index
  bool existed = false;
  std::optional<ObjectTurns::Turn> turn;  // held until the chunk is registered
  std::optional<StorageResult<SealedChunkObject>> sealed;
  std::optional<Bytes> nonce;
  std::uint32_t uploaded_size = 0;
  Task<StorageResult<void>> write;  // the object's write on one of the file's writers
  std::stop_source written;         // requested once the write is done
};

// The object writes of a file of several chunks, a few at once, so that the syncs of one
// write overlap those of the next ones. Their chunks wait here in file order for their
// registration. Every write is joined before the writers go: nothing of a task still
// writes once it has returned.
class ChunkWrites {
 public:
  explicit ChunkWrites(std::size_t writers) : pool_(writers), capacity_(writers) {}
  ~ChunkWrites() { abandon(); }
  ChunkWrites(const ChunkWrites&) = delete;
  ChunkWrites& operator=(const ChunkWrites&) = delete;

  bool empty() const { return chunks_.empty(); }
  bool full() const { return chunks_.size() >= capacity_; }
  // Requested once the oldest write is done.
  std::stop_token oldest_written() const { return chunks_.front().written.get_token(); }

  // Writes `object` for `c` on a writer; the chunk's buffers and their share of the budget
  // go once the write is done.
  void start(const StoragePort& storage, Pending c, PooledBuffer object) {
    c.write = pool_.spawn([&storage, key = c.p.key, object = std::move(object), lease = std::move(c.p.lease),
                           done = c.written]() mutable {
      auto written = storage.put_view(key, object.span());
      object = PooledBuffer();
      lease = BudgetLease();
      // A remote storage's write touches OpenSSL: its state goes as a detached task's
      // does, so that the writer's end cannot meet the library's own at exit.
      end_thread_crypto_state();
      done.request_stop();
      return written;
    });
    chunks_.push_back(std::move(c));
  }

  Pending take_oldest() {
    Pending c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }

  // Waits for every write still running; their chunks are dropped unregistered.
  void abandon() {
    for (auto& c : chunks_) c.write.join();
    chunks_.clear();
  }

 private:
  ThreadPool pool_;
  std::size_t capacity_;
  std::deque<Pending> chunks_;
};

// The file's task. The report queue closes only once the task is gone (start_job_task),
// when nothing of it is left that could still touch the storage or the service.
class FileTask {
 public:
  FileTask(CoreServices services, std::unique_ptr<StoragePort> storage, BackupCandidate candidate,
           const Uuid& config_id, const Uuid& device_id, const Uuid& storage_id, const Uuid& user_id,
           std::shared_ptr<const ChunkObjectWriter> sealer, std::shared_ptr<ByteBudget> budget)
      : services_(std::move(services)),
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
            gone = !report(upload_chunk(prepare(std::move(item), *storage_, user_id_, to_store, nullptr, budget_)));
            return !gone;
          },
          scanned);
    } else {
      Lookahead ahead(chunker.chunk_file(candidate_.path, budget_, scanned, &seal_pool()), *storage_, sealer_, user_id_,
                      budget_);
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
    auto created = services_.remote_file_version_api.create(request);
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
    auto r = services_.remote_file_version_api.update_status({.id = version_id_, .status = {status}});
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
  bool store_ahead(Prepared p) {
    if (p.failure || p.found != Prepared::Found::Absent)
      return register_written() && report(upload_chunk(std::move(p)));
    Pending c = begin(std::move(p));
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
    auto sealed = c.sealed ? std::move(*c.sealed) : sealer_->write(c.p.plaintext, pool_of(budget_.get()));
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
    Pending c = writes_->take_oldest();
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
  Pending begin(Prepared p) {
    Pending c;
    c.existed = p.found == Prepared::Found::Present;
    c.p = std::move(p);
    c.n = counter_++;
    if (c.p.sealing.valid()) {
      Sealed done = c.p.sealing.join();
      c.sealed = std::move(done.sealed);
      c.p.plaintext = std::move(done.plaintext);
    }
    return c;
  }

  std::string turn_key(const std::string& key) const { return storage_id_.to_string() + "/" + key; }

  // After a wait for the object's turn: another file wrote it meanwhile, and it is stored, as
  // a later look would have found it.
  std::optional<FileBackupEvent> look_again(Pending& c) {
    auto exists = storage_->exists(c.p.key);
    if (!exists) return failed(std::move(exists.error()));
    c.existed = *exists;
    return std::nullopt;
  }

  void stored(const Pending& c) {
    stored_.insert(c.p.key);
    log::debug(kBackupFileLog, "Chunk uploaded",
               {{"key", c.p.key},
                {"uploaded_size", std::to_string(c.uploaded_size)},
                {"original_size", std::to_string(c.p.size)}});
  }

  // One chunk stored and registered before the next is looked at.
  FileBackupEvent upload_chunk(Prepared prepared) {
    Pending c = begin(std::move(prepared));
    Prepared& p = c.p;
    if (p.failure) return failed(std::move(*p.failure));
    if (p.found == Prepared::Found::EarlierInFile) {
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
      auto sealed = c.sealed ? std::move(*c.sealed) : sealer_->write(p.plaintext, pool_of(budget_.get()));
      if (!sealed) return failed(std::move(sealed.error()));
      c.uploaded_size = static_cast<std::uint32_t>(sealed->object.size());
      if (auto r = storage_->put_view(p.key, sealed->object); !r) return failed(std::move(r.error()));
      c.nonce = std::move(sealed->nonce);
      stored(c);
    }
    return register_chunk(c);
  }

  // The registration of a chunk whose object is stored, in file order.
  FileBackupEvent register_chunk(Pending& c) {
    const Prepared& p = c.p;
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
    auto registered = services_.chunk_api.create(request);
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
      auto sealed = sealer_->write(p.plaintext, pool_of(budget_.get()));
      if (!sealed) return failed(std::move(sealed.error()));
      if (auto r = storage_->put_view(p.key, sealed->object); !r) return failed(std::move(r.error()));
      c.nonce = std::move(sealed->nonce);
    }
    // A record the service already had names the nonce of an earlier object, so an object
    // written here for it needs its nonce recorded too.
    if (stale || (!existed && registered->existed_in_db)) {
      auto r = services_.chunk_api.update_storage_meta(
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
  CoreServices services_;
  std::unique_ptr<StoragePort> storage_;
  BackupCandidate candidate_;
  Uuid config_id_, device_id_, storage_id_, user_id_;
  std::shared_ptr<const ChunkObjectWriter> sealer_;
  std::shared_ptr<ByteBudget> budget_;
  LockCheck lock_kept_;
  Uuid version_id_;
  // Keys this task has written: a later chunk with the same content finds its object there.
  std::unordered_set<std::string> stored_;
  std::uint32_t counter_ = 0;  // chunks taken in file order
  bool any_failed_ = false;
  ChunkWrites* writes_ = nullptr;  // of a file of several chunks, while they are stored
};

}  // namespace

bool runs_on_the_caller(std::int64_t file_size) { return file_size <= static_cast<std::int64_t>(kMaxChunkSize); }

std::string chunk_object_key(const Uuid& user_id, const Digest& hash) {
  return user_id.to_string() + "/" + hex_encode(hash);
}

Receiver<FileBackupEvent> backup_file(CoreServices services, std::unique_ptr<StoragePort> storage,
                                      BackupCandidate candidate, const Uuid& backup_config_id, const Uuid& device_id,
                                      const Uuid& storage_id, const Uuid& user_id,
                                      std::shared_ptr<const ChunkObjectWriter> sealer,
                                      std::shared_ptr<ByteBudget> chunk_budget, LockCheck lock_kept) {
  log::Span span("backup_file");
  log::info(kBackupFileLog, "backup_file",
            {{"backup_config_id", backup_config_id.to_string()},
             {"device_id", device_id.to_string()},
             {"storage_id", storage_id.to_string()},
             {"user_id", user_id.to_string()},
             {"version", std::to_string(candidate.version)},
             {"size", std::to_string(candidate.size)}});
  Channel<FileBackupEvent> channel(kFileEventQueueCapacity);
  auto task =
      std::make_unique<FileTask>(std::move(services), std::move(storage), std::move(candidate), backup_config_id,
                                 device_id, storage_id, user_id, std::move(sealer), std::move(chunk_budget));
  task->check_lock_with(std::move(lock_kept));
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
