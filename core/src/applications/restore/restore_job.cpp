/*
 * Carries out a restore job, from fetching the backup's configuration to closing the job at the
 * service. run_restore gathers configuration, keys and credentials, creates the job and hands over
 * to RestoreRun, which plans the files, opens the destination and runs one handle() per file on a
 * pool. What a file has to tell goes through the pool by its index, so records leave in file order
 * although files finish in any order. A file's gate marks the point after which it no longer ends
 * the run; later files wait for it before they take their names or count as done. An error
 * returned from the run makes run_restore close the job as failed, while a run that returns
 * without one has closed it itself.
 */
#include "applications/restore/restore_job.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "adapters/api/storage_credentials.h"
#include "adapters/posix_file.h"
#include "adapters/storage/storage_factory.h"
#include "applications/job_task.h"
#include "applications/restore/restore_destination.h"
#include "applications/restore/restore_file.h"
#include "applications/restore/restore_plan.h"
#include "applications/restore/restore_pool.h"
#include "domain/encrypted_name.h"
#include "domain/record_encryption.h"
#include "log/log.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using api::RestoreResult;

constexpr std::string_view kRestoreJobLog = kRestoreJobLogTarget;

template <class Record>
bool send(Sender<RestoreResult>& progress, Record record) {
  return progress.send(RestoreResult{std::move(record)});
}

// The result must hold an error: reading error() from one that holds a value is undefined, so
// callers test it first. The return type converts to a StorageResult of whatever type the caller
// returns.
template <class T>
std::unexpected<StorageError> api_failure(const ApiResult<T>& result) {
  return std::unexpected(storage_error_from_api(result.error()));
}

// The views point at string literals, so they stay valid after the credentials are gone. The
// switch has no default, and the empty view at the end serves a value outside the listed types.
std::string_view storage_type_name(const api::StorageCredentials& credentials) {
  switch (credentials.type()) {
    case api::RemoteStorageType::Aws:
      return "S3";
    case api::RemoteStorageType::GoogleDrive:
      return "GoogleDrive";
    case api::RemoteStorageType::LocalFilesystem:
      return "LocalFilesystem";
    case api::RemoteStorageType::Sftp:
      return "Sftp";
    case api::RemoteStorageType::OneDrive:
      return "OneDrive";
  }
  return {};
}

// Turns the factory's adaptor into a shared pointer to const, the form in which a run keeps it.
// `restored_files` is false for the storage that holds the backup and true for the one the
// restored files are written to.
StorageResult<std::shared_ptr<const StoragePort>> open_storage(const StorageFactory& storages,
                                                               const api::StorageCredentials& credentials,
                                                               const Uuid& storage_id, bool restored_files) {
  auto adaptor = storages(credentials, storage_id, restored_files);
  if (!adaptor) return std::unexpected(std::move(adaptor.error()));
  return std::shared_ptr<const StoragePort>(std::move(*adaptor));
}

StorageError stopped_error() { return StorageError::internal(std::string(kRestoreStopped)); }

// The job's last status at the service; `closed` hears of it once the service took it.
bool close_restore_job(const CoreServices& services, const Uuid& job_id, std::string_view status,
                       std::optional<std::string> error_message, std::string_view failure_message,
                       const RestoreJobHooks& hooks) {
  auto done = services.restore_job_api.complete({job_id, std::string(status), std::move(error_message)});
  // A refused or failed call is logged and not retried, and `closed` is not called. The error is
  // logged with the caller's message, since the same call serves for completed and failed jobs.
  if (!done) {
    log::error(kRestoreJobLog, failure_message, {{"job_id", job_id.to_string()}, {"error", done.error().to_string()}});
    return false;
  }
  if (hooks.closed) hooks.closed(job_id);
  return true;
}

// How one file ended. Failed carries the error; the counters are what was reached.
struct FileOutcome {
  // Skipped covers both a name found taken before anything is fetched and, on the local road, one
  // that became taken while the file was being written.
  enum class Kind { Completed, Skipped, Failed };
  Kind kind = Kind::Completed;
  std::uint64_t restored_bytes = 0;
  std::uint32_t restored_chunks = 0;
  // Where the file was to go or went: a path on the local road, an object key in a storage. Empty
  // when the failure came before a name was settled.
  std::optional<std::string> destination;
  // Set whenever kind is Failed. handle, fail_file and fail_job dereference it without a test, so
  // a Failed outcome has to be built through failed().
  std::optional<StorageError> error;

  static FileOutcome failed(StorageError e, std::uint64_t bytes = 0, std::uint32_t chunks = 0,
                            std::optional<std::string> destination = std::nullopt) {
    return {Kind::Failed, bytes, chunks, std::move(destination), std::move(e)};
  }
};

// One restore, run once: the counters start at zero and are not reset. It keeps references to its
// constructor's arguments, so these have to outlive run(). The pool's threads share the object;
// plan_, pool_ and the destination are set before they start, and what they change afterwards in
// the totals and the returned error is guarded by totals_mutex_.
class RestoreRun {
 public:
  RestoreRun(const Uuid& job_id, const std::vector<RestoreFileSelection>& selections, Sender<RestoreResult>& progress,
             const CoreServices& services, const SecretKey& key, const api::DecryptedBackupConfig& config,
             const api::StorageCredentials& credentials, const api::RestoreDestination& destination,
             api::OverwriteBehavior overwrite, const DerivedKeys& keys, const StorageFactory& storages,
             const RestoreJobHooks& hooks)
      : job_id_(job_id),
        selections_(selections),
        progress_(progress),
        services_(services),
        key_(key),
        config_(config),
        credentials_(credentials),
        destination_(destination),
        overwrite_(overwrite),
        keys_(keys),
        storages_(storages),
        hooks_(hooks) {}

  StorageResult<void> run() {
    // The plan comes first, so a backup that does not pass the check ends the run before the
    // destination is opened.
    auto plan = check_integrity();
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (auto ready = prepare_destination(); !ready) return ready;
    log::info(kRestoreJobLog, "Starting file restores", {{"job_id", job_id_.to_string()}});
    // Has to be set before pool_settings(), whose cost function copies this pointer. It points at
    // the local `plan`, which lives until run() returns and so outlasts the pool.
    plan_ = &*plan;
    RestorePool pool(plan->size(), pool_settings(), hooks_.stop);
    // handle and PoolTurn reach the pool through this member, so it is set before the first worker
    // can start and cleared before the pool goes out of scope.
    pool_ = &pool;
    pool.run([this](std::size_t k, SideThread& side) { handle(k, side); }, progress_);
    pool_ = nullptr;
    if (pool.ended_at()) {
      // The file that ended the run failed the job, unless the run's caller is to.
      if (returned_error_) return std::unexpected(std::move(*returned_error_));
      // fail_job has already closed the job as failed and sent its records. Returning an error
      // here would make run_restore close the job a second time and a second Failed go out.
      return {};
    }
    // Tested after ended_at(), so a file's own error takes precedence over the plain stop. Left
    // for this line is a stop that no file turned into the end of the run.
    if (pool.stopped_before_the_end()) return std::unexpected(stopped_error());
    log::info(kRestoreJobLog, "Restore job completed",
              {{"job_id", job_id_.to_string()},
               {"completed_files", std::to_string(completed_files_)},
               {"completed_bytes", std::to_string(completed_bytes_)}});
    // Single failed files do not fail the job: with two of them it closes as completed with
    // errors, with the message "2 file(s) failed during restore".
    if (failed_files_ == 0)
      complete_job(api::restore_status::kCompleted, std::nullopt, "Failed to mark restore job as completed");
    else
      complete_job(api::restore_status::kCompletedWithErrors,
                   std::to_string(failed_files_) + " file(s) failed during restore",
                   "Failed to mark restore job as completed");
    // Sent straight to the channel, as the pool has run and holds back no more records, and sent
    // for a run with failed files too. The count of completed files includes the skipped ones.
    send(progress_, RestoreResult::Completed{completed_files_, completed_bytes_});
    return {};
  }

 private:
  bool to_storage() const { return destination_.kind == api::RestoreDestination::Kind::RemoteStorage; }

  // Files go one at a time into a storage: a key's keep-both number is found by asking the
  // storage what it holds, which another file in flight could take meanwhile. On the local
  // road the name is taken by the rename itself.
  RestorePool::Settings pool_settings() const {
    // The cost function is set only for the local road; a storage restore needs no more than its
    // single worker.
    RestorePool::Settings settings;
    if (to_storage()) {
      settings.workers = 1;
      return settings;
    }
    // A file in flight holds its temporary file, its folders, its source's and its service
    // connection open; beyond what the process has left, a file could not open its own. The
    // restore's folder keeps a few dozen folders open besides.
    constexpr std::size_t kDescriptorsPerFile = 16;
    constexpr std::size_t kDescriptorsKept = 96;
    const std::size_t left = descriptors_left();
    // With 1024 descriptors left, (1024 - 96) / 16 = 58 files are allowed; with 128 left, 2. At
    // 112 or fewer the answer is 1, so there is a worker in any case, and the test also keeps the
    // unsigned subtraction from wrapping when fewer than 96 are left.
    const std::size_t allowed =
        left > kDescriptorsKept + kDescriptorsPerFile ? (left - kDescriptorsKept) / kDescriptorsPerFile : 1;
    settings.workers = std::min(kRestoreFilesInFlight, allowed);
    // The memory a file may need, in bytes: its buffers, each as large as its largest chunk, plus
    // 16 KiB. Three chunks of which the largest has 4 MiB cost 5 * 4 MiB + 16 KiB; a single chunk
    // of 1 MiB costs 2 MiB + 16 KiB; a file without chunks costs the 16 KiB alone.
    settings.cost = [plan = plan_](std::size_t k) {
      const auto& chunks = (*plan)[k].chunks;
      std::size_t largest = 0;
      for (const auto& chunk : chunks) largest = std::max(largest, static_cast<std::size_t>(chunk.size));
      return (chunks.size() > 1 ? kFileRestoreBuffers : 2) * largest + (std::size_t{16} << 10);
    };
    return settings;
  }

  // What the files of the local road tell the pool as they go, on the pool's threads.
  class PoolTurn final : public FileRestoreTurn {
   public:
    // Made for one file and used up with it. It borrows the run and the side thread, and
    // restore_locally reads its two counters once restore_file_here has returned.
    PoolTurn(RestoreRun& run, std::size_t k, std::stop_token stop, SideThread& side)
        : run_(run), k_(k), stop_(std::move(stop)), side_(side) {}

    bool chunk_written(ChunkRestored chunk) override {
      // Tested before counting, so a chunk that arrives after the stop is neither added nor
      // reported. The total passed on includes the chunk itself: 100 bytes after 250 report 350.
      if (stop_.stop_requested()) return false;
      bytes += chunk.size;
      ++chunks;
      run_.chunk_downloaded(k_, chunk.chunk_index, chunk.size, bytes);
      return true;
    }
    bool stopped() override { return stop_.stop_requested(); }
    // A file takes its name only where a run of one file at a time would have restored it.
    bool may_take_name() override {
      // The wait yields the run's error when an earlier file has ended the run, and then the name
      // must not be taken. The stop is asked for again afterwards because it may have come during
      // the wait.
      if (stop_.stop_requested() || run_.pool_->wait_for_earlier_gates(k_)) return false;
      return !stop_.stop_requested();
    }
    void sync_folder(int folder) override {
      // The file has its name by now, so the gate opens before the sync: later files can take
      // their names while this one still waits for the disk, and one sync can then serve several
      // of them. handle passes the same gate again later.
      run_.pool_->pass_gate(k_);
      run_.folder_syncs_.sync(folder);
    }
    void run_beside(std::move_only_function<void()> second, std::move_only_function<void()> first) override {
      side_.run_beside(std::move(second), std::move(first));
    }

    // Plaintext bytes and chunks written so far; a file that fails or is stopped reports them as
    // what it reached.
    std::uint64_t bytes = 0;
    std::uint32_t chunks = 0;

   private:
    RestoreRun& run_;
    std::size_t k_;
    std::stop_token stop_;
    SideThread& side_;
  };

  // File k on a worker of the pool, its steps in their order; its records go out once every
  // earlier file's have.
  void handle(std::size_t k, SideThread& side) {
    PlannedFile& entry = (*plan_)[k];
    const auto& selection = *entry.selection;
    RestorePool& pool = *pool_;
    // Fires when the job is stopped and also when an earlier file has ended the run.
    const std::stop_token stop = pool.stop_token(k);
    // Nothing has been created at the service for this file yet, hence no file id to close.
    if (stop.stop_requested()) return end_run_with(k, stopped_error(), std::nullopt);
    pool.emit(k, RestoreResult{RestoreResult::FileStarted{
                     selection.file_path, static_cast<std::uint64_t>(selection.size), selection.version}});
    // The record at the service carries the file's path as ciphertext with its nonce, plus a blind
    // index made with a separate key. A failure here or in create_file ends the whole run, not
    // just this file.
    auto name = encrypt_name(selection.file_path, keys_.metadata_key, keys_.index_key);
    if (!name) return end_run_with(k, std::move(name.error()), std::nullopt);
    auto record = services_.restore_job_api.create_file(
        {job_id_, selection.version_id, name->ciphertext, name->nonce, name->blind_index, selection.size});
    if (!record) return end_run_with(k, storage_error_from_api(record.error()), std::nullopt);
    const Uuid file_id = record->id;

    // Two layers of failure: an error in the result itself ends the run and is returned from it,
    // while a Failed outcome belongs to the file and normally lets the run go on.
    auto outcome = to_storage() ? restore_to_storage(k, entry, stop) : restore_locally(k, entry, stop, side);
    // The file's record stays without an end, as the run's caller fails the job.
    if (!outcome) return end_run_with(k, std::move(outcome.error()), file_id);
    if (outcome->kind == FileOutcome::Kind::Failed && (ends_restore_run(*outcome->error) || stop.stop_requested())) {
      // True when this file is the one that ends the run, and then it closes the job as well.
      // Otherwise an earlier file did, and this one is only recorded, with that file's error.
      if (pool.end_run(k, *outcome->error))
        fail_job(k, file_id, selection, *outcome);
      else
        complete_ended(file_id, *outcome, *pool.run_error());
      return pool.finish(k);
    }
    // Passed before waiting for the others, so that files behind this one are not held up by its
    // bookkeeping. For a restored local file it repeats what sync_folder did; for a skipped or
    // failed one it is the first time.
    pool.pass_gate(k);
    // If file 3 ends the run, file 5 must not count even if it was merely skipped or failed on its
    // own: a run of one file at a time would not have reached it.
    if (auto earlier = pool.wait_for_earlier_gates(k)) {
      complete_ended(file_id, *outcome, *earlier);
      return pool.finish(k);
    }
    switch (outcome->kind) {
      case FileOutcome::Kind::Completed:
        complete_file(file_id, *outcome, api::restore_status::kCompleted,
                      "Failed to mark restore job file as completed");
        {
          // Several workers may get here at once on the local road. The lock covers only the
          // additions, not the service call before them or the record after them.
          std::lock_guard lock(totals_mutex_);
          ++completed_files_;
          completed_bytes_ += outcome->restored_bytes;
        }
        if (!to_storage())
          log::info(kRestoreJobLog, "File restore completed",
                    {{"file_path", selection.file_path}, {"bytes_restored", std::to_string(outcome->restored_bytes)}});
        pool.emit(k, RestoreResult{RestoreResult::FileCompleted{selection.file_path, outcome->restored_chunks,
                                                                outcome->restored_bytes}});
        break;
      case FileOutcome::Kind::Skipped:
        complete_file(file_id, *outcome, api::restore_status::kSkipped, "Failed to mark restore job file as skipped");
        {
          std::lock_guard lock(totals_mutex_);
          // A skipped file counts as completed but adds no bytes.
          ++completed_files_;
        }
        pool.emit(k, RestoreResult{RestoreResult::FileSkipped{selection.file_path}});
        break;
      case FileOutcome::Kind::Failed:
        // An error that concerns this file alone: it is recorded and reported, and the remaining
        // files go on.
        fail_file(k, file_id, selection, *outcome);
        {
          std::lock_guard lock(totals_mutex_);
          ++failed_files_;
        }
        break;
    }
    // Every path through handle reaches pool.finish(k) once, here, at the earlier returns or
    // inside end_run_with, and emits nothing for the file afterwards. A new early return has to
    // keep to that.
    pool.finish(k);
  }

  // File k cannot go on and nor can the run, which returns `error` unless an earlier file
  // ends it first.
  void end_run_with(std::size_t k, StorageError error, std::optional<Uuid> file_id) {
    // The error is copied into the pool first and moved only afterwards, because files that lose
    // to this one read it through run_error().
    if (pool_->end_run(k, error)) {
      std::lock_guard lock(totals_mutex_);
      // run() returns this once the pool is done, and run_restore then closes the job with it.
      returned_error_ = std::move(error);
    } else if (file_id) {
      complete_ended(*file_id, FileOutcome::failed(error), *pool_->run_error());
    }
    pool_->finish(k);
  }

  // A file under way when an earlier one ended the run: recorded as failed with the run's
  // error, none of its records sent.
  void complete_ended(const Uuid& file_id, const FileOutcome& outcome, const StorageError& run_error) {
    // Keeps the counts and the destination and replaces only kind and error: a file stopped after
    // 3 chunks because the disk filled up under an earlier one is recorded with 3 chunks and the
    // disk error.
    FileOutcome ended =
        FileOutcome::failed(run_error, outcome.restored_bytes, outcome.restored_chunks, outcome.destination);
    complete_file(file_id, ended, api::restore_status::kFailed, "Failed to mark restore job file as failed");
  }

  StorageResult<std::vector<PlannedFile>> check_integrity() {
    log::info(kRestoreJobLog, "Starting pre-restore integrity check");
    log::info(kRestoreJobLog, "Creating storage adaptor for integrity check",
              {{"storage_type", std::string(storage_type_name(credentials_))}});
    auto source = open_storage(storages_, credentials_, config_.storage_id, false);
    if (!source) return std::unexpected(std::move(source.error()));
    // Kept beyond the check, since restore_to_storage reads its chunks through it. Files on the
    // local road open an adaptor of their own.
    source_ = std::move(*source);
    log::info(kRestoreJobLog, "Storage adaptor created successfully");

    // The plan sends its progress directly to the channel, as there is no pool yet to put records
    // in order.
    return plan_restore(services_, selections_, *source_, progress_, hooks_.stop);
  }

  StorageResult<void> prepare_destination() {
    if (!to_storage()) {
      // Resolved and opened once: below it, nothing of what the files meet is followed.
      auto folder = restore_default_folder(destination_, config_.source_directory);
      if (!folder) return std::unexpected(std::move(folder.error()));
      auto base = ContainedFolder::open(*folder);
      if (!base) return std::unexpected(std::move(base.error()));
      // Moved only after the folder has been opened from it. The path is kept to work out and show
      // names, while base_ is the opened folder itself.
      base_folder_ = std::move(*folder);
      base_ = std::move(*base);
      return {};
    }
    // The destination may be another storage than the backup's, so its credentials are fetched
    // separately and opened under the same key.
    auto encryptor = Encryptor::create(key_.span());
    if (!encryptor) return std::unexpected(std::move(encryptor.error()));
    auto credentials = fetch_storage_credentials(services_.remote_storage_api, destination_.storage_id, *encryptor);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    auto adaptor = open_storage(storages_, *credentials, destination_.storage_id, true);
    if (!adaptor) return std::unexpected(std::move(adaptor.error()));
    destination_storage_ = std::move(*adaptor);
    return {};
  }

  void chunk_downloaded(std::size_t k, std::uint32_t index, std::uint32_t size, std::uint64_t bytes_restored) {
    // Emitted through the pool under index k, so a chunk of a later file cannot appear among those
    // of an earlier one.
    const auto& selection = *(*plan_)[k].selection;
    pool_->emit(k, RestoreResult{RestoreResult::ChunkDownloaded{selection.file_path, index, size, bytes_restored,
                                                                static_cast<std::uint64_t>(selection.size)}});
  }

  // The local road, on the pool's thread. Only the adaptor's construction ends the run;
  // everything else is the file's outcome.
  StorageResult<FileOutcome> restore_locally(std::size_t k, const PlannedFile& entry, std::stop_token stop,
                                             SideThread& side) {
    const auto& selection = *entry.selection;
    // Applies the overwrite behaviour to the file's path and yields the target below the opened
    // folder. A failure is this file's alone.
    auto target =
        keep_both_name(base_, base_folder_, selection.file_path, config_.source_directory, destination_, overwrite_);
    if (!target) return FileOutcome::failed(std::move(target.error()));
    std::string dest = target->shown.string();
    // Asked before any storage is opened, so an existing file costs no download. An entry that
    // turns up later is caught by `kept` below.
    if (overwrite_ == api::OverwriteBehavior::SkipIfExists && target->base->holds(target->relative))
      return FileOutcome{FileOutcome::Kind::Skipped, 0, 0, dest, std::nullopt};
    // Without a recorded time the placement is left as keep_both_name returned it.
    if (selection.modified_at)
      target->placement.modified = timespec{static_cast<time_t>(selection.modified_at->unix_seconds()),
                                            static_cast<long>(selection.modified_at->subsec_nanos())};
    // One adaptor for each file in flight, which is why a source connection is part of the
    // descriptors reckoned for a file in pool_settings.
    auto source = open_storage(storages_, credentials_, config_.storage_id, false);
    if (!source) return std::unexpected(std::move(source.error()));

    const auto total = static_cast<std::uint32_t>(entry.chunks.size());
    PoolTurn turn(*this, k, std::move(stop), side);
    // Three results come back: nothing when the turn stopped the file, an error when it failed, or
    // where it was written. They are tested in this order because the inner result exists only if
    // the outer one does.
    auto written = restore_file_here(**source, entry.chunks, *target, key_, turn);
    // Stopped, by the job or by an earlier file that ended the run: nothing of it is left.
    if (!written) return FileOutcome::failed(stopped_error(), turn.bytes, turn.chunks, dest);
    if (!*written) return FileOutcome::failed(std::move(written->error()), turn.bytes, turn.chunks, dest);
    // SkipIfExists and an entry that appeared at the name while the file was written.
    if ((*written)->kept) return FileOutcome{FileOutcome::Kind::Skipped, 0, 0, dest, std::nullopt};
    // The name comes from the written file and not from `dest`, since KeepBoth may have moved on
    // to another one when the file was put in place.
    return FileOutcome{FileOutcome::Kind::Completed, turn.bytes, total, (*written)->shown.string(), std::nullopt};
  }

  // The object key with the overwrite behaviour applied, or nothing for a file to skip.
  StorageResult<std::optional<std::string>> storage_key(const std::string& first) const {
    // Overwriting needs no question to the storage. The other two behaviours first ask whether the
    // plain key is taken and use it unchanged if it is free.
    if (overwrite_ == api::OverwriteBehavior::Overwrite) return first;
    auto taken = destination_storage_->exists(first);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return first;
    if (overwrite_ == api::OverwriteBehavior::SkipIfExists) return std::nullopt;
    // Tries the numbered keys in turn and takes the first free one: with the plain key and numbers
    // 1 and 2 taken, number 3. A failed question ends the search with its error, so an unknown
    // answer is not mistaken for a free key.
    for (std::uint32_t n = 1; n <= kKeepBothAttempts; ++n) {
      std::string candidate = keep_both_remote_key(first, n);
      auto exists = destination_storage_->exists(candidate);
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (!*exists) return candidate;
    }
    // With all numbers taken, a fresh UUID makes the key distinct, and the storage is not asked
    // again.
    return first + " (" + Uuid::new_v7().to_string() + ")";
  }

  // The storage road: each verified chunk goes on through a streamed put, so memory holds
  // a chunk and what the kind keeps of a part, not the file. Dropping the put on a failed
  // chunk leaves no object.
  StorageResult<FileOutcome> restore_to_storage(std::size_t k, const PlannedFile& entry, const std::stop_token& stop) {
    const auto& selection = *entry.selection;
    auto first = check_restore_relative_path(config_.user_id, selection.file_path, config_.source_directory);
    if (!first) return FileOutcome::failed(std::move(first.error()));
    auto key = storage_key(*first);
    if (!key) return FileOutcome::failed(std::move(key.error()));
    // Decided before the upload begins, so the object already there is left alone. The outcome
    // names its key.
    if (!*key) return FileOutcome{FileOutcome::Kind::Skipped, 0, 0, *first, std::nullopt};
    auto encryptor = Encryptor::create(key_.span());
    if (!encryptor) return FileOutcome::failed(std::move(encryptor.error()));
    // The size lets a kind whose upload names the total (OneDrive) stream rather than buffer.
    std::optional<std::uint64_t> total;
    // A negative recorded size would turn into a huge unsigned total, so the put is begun without
    // one.
    if (selection.size >= 0) total = static_cast<std::uint64_t>(selection.size);
    auto upload = destination_storage_->begin_put(**key, total);
    if (!upload) return FileOutcome::failed(std::move(upload.error()));
    // Both buffers are reused for each chunk of the file, which saves allocating them anew every
    // time.
    Bytes fetched;
    Bytes plain;
    std::uint64_t bytes = 0;
    std::uint32_t chunks = 0;
    for (const auto& chunk : entry.chunks) {
      // Asked between chunks, so a stop waits for at most the chunk in hand.
      if (stop.stop_requested()) return FileOutcome::failed(stopped_error(), bytes, chunks);
      auto size = decode_chunk_into(*source_, *encryptor, chunk, fetched, plain);
      if (!size) return FileOutcome::failed(std::move(size.error()));
      // `plain` may be longer than this chunk: after one of 4 MiB, a chunk of 1 MiB fills only the
      // front. The span keeps the rest out of both the hash and the upload.
      std::span<const std::uint8_t> data(plain.data(), *size);
      // Checked before it is written, so no byte that differs from the record goes into the put.
      if (auto checked = verify_chunk(chunk, data); !checked) return FileOutcome::failed(std::move(checked.error()));
      if (auto sent = (*upload)->write(data); !sent) return FileOutcome::failed(std::move(sent.error()));
      bytes += *size;
      ++chunks;
      chunk_downloaded(k, static_cast<std::uint32_t>(chunk.chunk_index), static_cast<std::uint32_t>(*size), bytes);
    }
    // The object counts as stored only once finish() has succeeded; until then the file is not
    // reported as completed, even with its last chunk written.
    if (auto stored = (*upload)->finish(); !stored) return FileOutcome::failed(std::move(stored.error()));
    return FileOutcome{FileOutcome::Kind::Completed, bytes, chunks, **key, std::nullopt};
  }

  void complete_file(const Uuid& file_id, const FileOutcome& outcome, std::string_view status,
                     std::string_view failure_message) {
    // Reports the end of one file to the service. A failure to do so is only logged: it changes
    // neither the file's outcome nor the run's totals.
    auto done = services_.restore_job_api.complete_file(
        {file_id, static_cast<std::int64_t>(outcome.restored_bytes), static_cast<std::int32_t>(outcome.restored_chunks),
         std::string(status), outcome.destination,
         outcome.error ? std::optional<std::string>(outcome.error->to_string()) : std::nullopt});
    if (!done)
      log::error(kRestoreJobLog, failure_message,
                 {{"job_file_id", file_id.to_string()}, {"error", done.error().to_string()}});
  }

  void complete_job(std::string_view status, std::optional<std::string> error_message,
                    std::string_view failure_message) {
    // The answer is ignored: the files are where they are whether or not the service took the
    // status, and the failure has been logged.
    close_restore_job(services_, job_id_, status, std::move(error_message), failure_message, hooks_);
  }

  // The file's record and a Failed with its path; the run goes on.
  void fail_file(std::size_t k, const Uuid& file_id, const RestoreFileSelection& selection,
                 const FileOutcome& outcome) {
    std::string reason = outcome.error->to_string();
    complete_file(file_id, outcome, api::restore_status::kFailed, "Failed to mark restore job file as failed");
    // With the channel closed nobody reads the record below, so the log keeps the reason. This is
    // done for the local road only.
    if (progress_.is_closed() && !to_storage())
      log::error(kRestoreJobLog, "Restore file failed and result channel closed",
                 {{"file_path", selection.file_path}, {"error", reason}});
    pool_->emit(k, RestoreResult{RestoreResult::Failed{std::move(reason), selection.file_path}});
  }

  // A failure the next files would meet too: the file, then the job, as failed. The job's own
  // Failed (no path) follows the file's, or the window could not tell the run's end from one
  // more failed file of a run that goes on.
  void fail_job(std::size_t k, const Uuid& file_id, const RestoreFileSelection& selection, const FileOutcome& outcome) {
    // Goes first so that the file's record and its Failed precede the job's. Both are emitted
    // under index k and therefore come after those of the earlier files.
    fail_file(k, file_id, selection, outcome);
    std::string reason = outcome.error->to_string();
    complete_job(api::restore_status::kFailed, reason, "Failed to mark restore job as failed");
    pool_->emit(k, RestoreResult{RestoreResult::Failed{std::move(reason), std::nullopt}});
  }

  const Uuid& job_id_;
  const std::vector<RestoreFileSelection>& selections_;
  Sender<RestoreResult>& progress_;
  const CoreServices& services_;
  const SecretKey& key_;
  const api::DecryptedBackupConfig& config_;
  const api::StorageCredentials& credentials_;
  const api::RestoreDestination& destination_;
  api::OverwriteBehavior overwrite_;
  const DerivedKeys& keys_;
  const StorageFactory& storages_;
  const RestoreJobHooks& hooks_;

  // Borrowed from run()'s locals: null outside the pool's run in the case of pool_, and until the
  // plan is made in the case of plan_.
  std::vector<PlannedFile>* plan_ = nullptr;
  RestorePool* pool_ = nullptr;
  // One for the whole run, so that files renamed into the same folder can share a sync.
  FolderSyncs folder_syncs_;
  // Guards the three totals and returned_error_. run() reads them without it, after the pool's run
  // has returned.
  std::mutex totals_mutex_;
  std::uint64_t completed_files_ = 0;
  std::uint64_t completed_bytes_ = 0;
  std::uint64_t failed_files_ = 0;
  std::optional<StorageError> returned_error_;

  // source_ is set on both roads. destination_storage_ is set only for a restore into a storage,
  // base_folder_ and base_ only for a local one.
  std::shared_ptr<const StoragePort> source_;
  std::shared_ptr<const StoragePort> destination_storage_;
  fs::path base_folder_;
  std::shared_ptr<const ContainedFolder> base_;
};

// Owns everything the detached task uses, because start_restore_job returns long before the task
// ends and its caller's objects may be gone by then.
struct RestoreJobInputs {
  CoreServices services;
  SecretKey key;
  Uuid config_id;
  std::vector<RestoreFileSelection> file_selections;
  api::RestoreDestination destination;
  api::OverwriteBehavior overwrite_behavior;
  StorageFactory storages;
  RestoreJobHooks hooks;
};

void restore_task(const RestoreJobInputs& in, Sender<RestoreResult>& progress) {
  auto result = run_restore(in.services, in.key, progress, in.config_id, in.file_selections, in.destination,
                            in.overwrite_behavior, in.storages, in.hooks);
  // Also taken when a file failed the job, since that file has already sent the job's Failed.
  if (result) return;
  // Reached only when run_restore returned an error. The Failed sent here has no path, which marks
  // the end of the job rather than of one file.
  report_job_failure({.target = kRestoreJobLog,
                      .failed = "Restore failed",
                      .channel_closed = "Restore result channel closed — UI may not receive failure notification"},
                     in.config_id, result.error(), in.services.remote_storage_api, [&](std::string reason) {
                       return send(progress, RestoreResult::Failed{std::move(reason), std::nullopt});
                     });
}

}  // namespace

StorageResult<void> run_restore_inner(const Uuid& job_id, const std::vector<RestoreFileSelection>& file_selections,
                                      Sender<RestoreResult>& progress, const CoreServices& services,
                                      const SecretKey& key, const api::DecryptedBackupConfig& config,
                                      const api::StorageCredentials& credentials,
                                      const api::RestoreDestination& destination,
                                      api::OverwriteBehavior overwrite_behavior, const DerivedKeys& derived_keys,
                                      const StorageFactory& storages, const RestoreJobHooks& hooks) {
  log::Span span("run_restore_inner", {{"job_id", job_id.to_string()}});
  // The run object is a temporary that lives until run() has returned, so the references it keeps
  // to these parameters stay valid throughout.
  return RestoreRun(job_id, file_selections, progress, services, key, config, credentials, destination,
                    overwrite_behavior, derived_keys, storages, hooks)
      .run();
}

StorageResult<void> run_restore(const CoreServices& services, const SecretKey& key, Sender<RestoreResult>& progress,
                                const Uuid& config_id, const std::vector<RestoreFileSelection>& file_selections,
                                const api::RestoreDestination& destination, api::OverwriteBehavior overwrite_behavior,
                                const StorageFactory& storages, const RestoreJobHooks& hooks) {
  log::Span span("run_restore", {{"destination", api::debug_text(destination)},
                                 {"overwrite_behavior", std::string(json::enum_name(overwrite_behavior))},
                                 {"config_id", config_id.to_string()},
                                 {"num_files", std::to_string(file_selections.size())}});
  log::info(kRestoreJobLog, "Fetching backup config and storage config");
  auto record = services.backup_config_api.get({config_id});
  // Up to the creation of the job an error is simply returned: there is no job at the service to
  // close yet.
  if (!record) return api_failure(record);
  auto keys = derive_keys(key);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Uses the derived metadata key, while the storage credentials below are opened with an
  // encryptor on the key itself.
  auto config = decrypt_backup_config(std::move(record->config), keys->metadata_key);
  if (!config) return std::unexpected(std::move(config.error()));
  auto encryptor = Encryptor::create(key.span());
  if (!encryptor) return std::unexpected(std::move(encryptor.error()));
  auto credentials = fetch_storage_credentials(services.remote_storage_api, config->storage_id, *encryptor);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // The result is not looked at, so a receiver that has gone away does not stop the restore here.
  send(progress, RestoreResult::ConfigLoaded{config->storage_id});

  auto fields = restore_destination_type(destination, config->user_id);
  auto job = services.restore_job_api.create({config_id, overwrite_behavior, std::move(fields.destination_type),
                                              fields.destination_storage_id, std::move(fields.destination_prefix),
                                              DateTime::now()});
  if (!job) return api_failure(job);
  // Called before any file is handled, so whoever listens knows the job's id while it runs.
  if (hooks.opened) hooks.opened(job->id);

  auto run = run_restore_inner(job->id, file_selections, progress, services, key, *config, *credentials, destination,
                               overwrite_behavior, *keys, storages, hooks);
  // No error also covers a job that fail_job closed as failed; closing it again here would
  // overwrite nothing useful and call the `closed` hook twice.
  if (run) return {};
  // From the creation of the job on, an error must close it, or it would stay open at the service.
  // The original error is returned even if closing fails.
  close_restore_job(services, job->id, api::restore_status::kFailed, run.error().to_string(),
                    "Failed to mark restore job as failed", hooks);
  return run;
}

Receiver<RestoreResult> start_restore_job(CoreServices services, SecretKey key, Uuid config_id,
                                          std::vector<RestoreFileSelection> file_selections,
                                          api::RestoreDestination destination,
                                          api::OverwriteBehavior overwrite_behavior, StorageFactory storages,
                                          RestoreJobHooks hooks) {
  Channel<RestoreResult> channel(kRestoreProgressCapacity);
  // Held by pointer, so the task can be moved about without moving the key and the other inputs
  // themselves.
  auto inputs = std::make_unique<RestoreJobInputs>(
      RestoreJobInputs{std::move(services), std::move(key), config_id, std::move(file_selections),
                       std::move(destination), overwrite_behavior, std::move(storages), std::move(hooks)});
  // The key is wiped and the service set released before the queue closes, so a reader
  // that has seen the end knows the job holds nothing any more.
  start_job_task(std::move(channel.sender),
                 [inputs = std::move(inputs)](Sender<RestoreResult>& progress) { restore_task(*inputs, progress); });
  // Returned while the task runs on its own; the caller follows the job by reading until the queue
  // closes.
  return std::move(channel.receiver);
}

}  // namespace vm
