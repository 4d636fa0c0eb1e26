#include "applications/backup/file_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/fixed_size_chunker.h"
#include "adapters/posix_file.h"
#include "applications/backup/cleanup.h"
#include "applications/backup/in_flight_limit.h"
#include "domain/crypto_thread.h"
#include "domain/record_encryption.h"
#include "log/log.h"
#include "runtime/processors.h"
#include "runtime/thread_traces.h"

namespace vm {

using api::BackupResult;

namespace {

// The loop's lines are the job's: a reader of the log (and its filter) finds a job under one
// target.
constexpr std::string_view kFileLoopLog = "vaultmere_core::applications::backup::backup_job";

// The most files in flight that the file descriptors left to the process allow, a few kept
// for everything else; at least one. Beyond it a file's object or source could not be opened
// and the file would fail.
std::size_t files_the_descriptors_allow() {
  const std::size_t left = descriptors_left();
  if (left <= kDescriptorsKept + kDescriptorsPerFile) return 1;
  return (left - kDescriptorsKept) / kDescriptorsPerFile;
}

api::CompleteBackupJobFileRequest file_completion(const Uuid& job_file_id, const FileTotals& t, std::string_view status,
                                                  std::optional<std::string> error) {
  return {.id = job_file_id,
          .uploaded_size = static_cast<std::int64_t>(t.uploaded),
          .deduplicated_size = static_cast<std::int64_t>(t.deduplicated),
          .total_chunks = static_cast<std::int32_t>(t.chunks),
          .deduplicated_chunks = static_cast<std::int32_t>(t.deduplicated_chunks),
          .status = std::string(status),
          .error_message = std::move(error)};
}

}  // namespace

std::optional<StorageResult<Uuid>> follow_file(Receiver<FileBackupEvent>& reports, const BackupCandidate& file,
                                               std::stop_token stop, FileTotals& totals,
                                               const std::function<void(BackupResult)>& emit) {
  while (auto report = reports.receive(stop)) {
    if (auto* chunk = std::get_if<FileBackupEvent::ChunkDone>(&report->value)) {
      totals.bytes += chunk->chunk_size;
      totals.uploaded += chunk->uploaded_size;
      ++totals.chunks;
      if (chunk->deduplicated) {
        totals.deduplicated += chunk->chunk_size;
        ++totals.deduplicated_chunks;
      }
      emit(BackupResult{BackupResult::ChunkUploaded{.file_path = file.path,
                                                    .chunk_index = chunk->chunk_index,
                                                    .chunk_size = chunk->chunk_size,
                                                    .uploaded_size = chunk->uploaded_size,
                                                    .deduplicated = chunk->deduplicated,
                                                    .bytes_uploaded = totals.bytes,
                                                    .file_size = static_cast<std::uint64_t>(file.size)}});
    } else if (auto* failed = std::get_if<FileBackupEvent::Failed>(&report->value)) {
      return std::unexpected(std::move(failed->error));
    } else {
      return std::get<FileBackupEvent::Completed>(report->value).version_id;
    }
  }
  if (stop.stop_requested()) return std::nullopt;
  return std::unexpected(StorageError::internal("File backup ended without completing"));
}

namespace {

// The files of one run, several at once. Worker threads take the candidates in list order,
// as many as the limit lets run (more are started while it grows); the run's own thread
// sends each file's records once every earlier file has sent its last.
//
// Three failures of a file (its name, its job file, its adaptor) stop the whole run; until a
// file is past them it "holds the run open", and a later file records its outcome only once
// no earlier file holds the run open any more. So a file is recorded as done only where a
// run of one file at a time would have reached it.
class FilesInFlight {
 public:
  FilesInFlight(std::vector<BackupCandidate>& candidates, const BackupFileLoop& loop)
      : candidates_(candidates),
        loop_(loop),
        files_(candidates.size()),
        limit_(loop.files_in_flight),
        descriptor_bound_(files_the_descriptors_allow()),
        budget_(std::make_shared<ByteBudget>(chunk_buffer_budget(usable_processors()))) {}

  // The run's outcome once every started file has ended: nothing, or the error that stopped
  // it. The records go to `progress` in the order a one-at-a-time run sends them.
  std::optional<StorageError> run(Sender<BackupResult>& progress) {
    // Whatever runs when the job is stopped: no file starts any more and the files under way
    // stop at their next step, their job files completed as failed.
    std::stop_callback on_stop(loop_.stop, [this] { cancel(); });
    {
      std::lock_guard lock(mutex_);
      start_worker();
    }
    forward(progress);
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      workers.swap(workers_);
    }
    room_.notify_all();
    workers.clear();  // joins them
    write_marks(marks_);
    if (run_error_) return run_error_;
    if (lock_lost_) return lock_lost_;
    if (cancelled_) return stopped_error();
    return std::nullopt;
  }

  std::uint64_t failed_files() const { return failed_files_; }
  const BackupResult::Completed& totals() const { return totals_; }

 private:
  // Where a file stands with the three failures that stop the run.
  enum class Gate { Open, Passed, StoppedTheRun };

  struct File {
    // Not sent yet. A vector, as an empty one holds no memory: a deque keeps a block of its
    // own even when empty, and there is a File for every candidate of the run.
    std::vector<BackupResult> records;
    bool done = false;  // its last record is among them
    Gate gate = Gate::Open;
    std::stop_source stop;  // the run was stopped by an earlier file
    // For the limit: how long the file took, its round trips to the service, and whether it
    // failed on the storage or the service.
    InFlightLimit::Duration took{};
    std::uint32_t service_calls = 0;
    bool pushed_back = false;
  };

  // A file in flight holds its first chunk's lease (the buffer and its sealed copy) and some
  // bookkeeping.
  static constexpr std::size_t kFileCost = std::size_t{64} << 10;
  std::size_t cost_of(std::size_t k) const {
    return kLeasedPerChunkByte *
               std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(candidates_[k].size, 0)),
                                     kMaxChunkSize) +
           kFileCost;
  }

  // Under the lock: whether the next file may start now.
  bool admits_next() const {
    if (running_ >= std::min(limit_.target(), descriptor_bound_)) return false;
    if (!limit_.follows_the_service() || running_ == 0) return true;
    return reserved_ + cost_of(next_) <= budget_->capacity();
  }

  static StorageError stopped_error() { return StorageError::internal(std::string(kBackupStopped)); }

  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      for (std::size_t k = 0; k < next_; ++k) files_[k].stop.request_stop();
    }
    room_.notify_all();
    changed_.notify_all();
    records_.notify_all();
  }

  // Under the lock.
  void start_worker() {
    if (closing_ || workers_.size() >= std::min({kMaxFilesInFlight, files_.size(), descriptor_bound_})) return;
    if (limit_.follows_the_service() ? false : workers_.size() >= limit_.target()) return;
    workers_.emplace_back([this] { work(); });
  }

  // Files of one chunk are backed up on this thread (backup_file.h), so it ends its crypto
  // state as a job task's thread does.
  void work() {
    std::optional<Ended> ended;
    while (auto k = next_file(ended)) {
      auto began = std::chrono::steady_clock::now();
      handle(*k);
      ended = Ended{*k, std::chrono::steady_clock::now() - began};
    }
    end_thread_crypto_state();
    // The thread's stack outlives it in the C library's cache of stacks, with the frames of
    // every file's service calls (the access token) in it.
    scrub_thread_traces();
  }

  struct Ended {
    std::size_t k;
    InFlightLimit::Duration took;
  };

  // The room a worker's file leaves is taken by that worker, under the same lock: waking
  // another worker for it made two threads trade places at every file's end, each with a
  // wake-up and a wait.
  std::optional<std::size_t> next_file(const std::optional<Ended>& ended) {
    std::unique_lock lock(mutex_);
    if (ended) {
      --running_;
      reserved_ -= cost_of(ended->k);
      const File& f = files_[ended->k];
      limit_.file_done(ended->took, f.service_calls, f.pushed_back);
    }
    ++idle_;
    room_.wait(lock, [&] {
      return next_ >= files_.size() || stopped_at_ != kNone || closing_ || cancelled_ || admits_next();
    });
    --idle_;
    if (next_ >= files_.size() || stopped_at_ != kNone || closing_ || cancelled_) return std::nullopt;
    const std::size_t k = next_++;
    if (next_ == files_.size()) room_.notify_all();  // the others wait for nothing now
    ++running_;
    reserved_ += cost_of(k);
    // The file after this one could start as well: a waiting worker takes it, or one more
    // worker when nobody is left.
    if (next_ < files_.size() && admits_next()) {
      if (idle_ == 0)
        start_worker();
      else
        room_.notify_one();
    }
    return k;
  }

  // Files backed up are marked in the index a batch at a time, one commit for many files
  // instead of one each. The last batch is written once every file has ended, before the
  // run's completion and its clean-up, which read the marks. A run killed before then leaves
  // its last files unmarked, and the next run backs them up again.
  void mark(BackedUpFile file) {
    std::vector<BackedUpFile> batch;
    {
      std::lock_guard lock(mutex_);
      marks_.push_back(std::move(file));
      if (marks_.size() < kMarkBatch) return;
      batch.swap(marks_);
    }
    write_marks(batch);
  }

  void write_marks(std::span<const BackedUpFile> batch) {
    auto failed = [](const StorageError& e) {
      log::error(kFileLoopLog, "Failed to mark file as backed up in local index", {{"error", e.to_string()}});
    };
    auto without_row = loop_.services.local_index.mark_backed_up_all(loop_.config_id, batch);
    if (!without_row) return failed(without_row.error());
    for (const auto& path : *without_row) failed(StorageError::not_found("File not found in local index: " + path));
  }

  // A service call of the file loop's own, timed for the limit.
  template <class Call>
  auto timed(Call&& call) {
    auto began = std::chrono::steady_clock::now();
    auto result = call();
    InFlightLimit::Duration took = std::chrono::steady_clock::now() - began;
    std::lock_guard lock(mutex_);
    limit_.call_took(took);
    return result;
  }

  void emit(std::size_t k, BackupResult record) {
    bool at_head;
    {
      std::lock_guard lock(mutex_);
      files_[k].records.push_back(std::move(record));
      at_head = k == head_;
    }
    // Only the file whose records are being sent wakes the forwarder.
    if (at_head) records_.notify_one();
  }

  void handle(std::size_t k) {
    BackupCandidate& candidate = candidates_[k];
    const auto& jobs = loop_.services.backup_job_api;
    emit(k, BackupResult{BackupResult::FileStarted{.file_path = candidate.path,
                                                   .file_size = static_cast<std::uint64_t>(candidate.size),
                                                   .version = candidate.version}});
    std::stop_token stop = stop_token(k);
    if (auto lost = lost_lock()) return fail_unbegun(k, *lost);
    auto request = encrypt_candidate_name(loop_.job_id, candidate.path, candidate.size, *loop_.names);
    if (!request) return stop_run(k, std::move(request.error()), std::nullopt, false);
    if (stop.stop_requested()) return abandon(k, std::nullopt);
    auto job_file = timed([&] { return jobs.create_file(*request); });
    if (!job_file) return stop_run(k, storage_error_from_api(job_file.error()), std::nullopt, false);
    const Uuid job_file_id = job_file->id;
    if (stop.stop_requested()) return abandon(k, job_file_id);
    auto storage = loop_.storages();
    if (!storage) return stop_run(k, std::move(storage.error()), job_file_id, true);
    pass_gate(k);

    const std::int32_t version = static_cast<std::int32_t>(candidate.version);
    // What follow_file reads of the candidate, which goes to the task: its path and size.
    const BackupCandidate file{.path = candidate.path, .size = candidate.size};
    const std::string& path = file.path;
    auto reports =
        backup_file(loop_.services, std::move(*storage), std::move(candidate), loop_.config_id, loop_.device_id,
                    loop_.storage_id, loop_.user_id, loop_.sealer, budget_, loop_.lock.kept, stop);
    FileTotals totals;
    auto outcome = follow_file(reports, file, stop, totals, [&](BackupResult r) { emit(k, std::move(r)); });
    // The task may still be finishing a chunk; it stops at its next report.
    reports = Receiver<FileBackupEvent>();
    {
      // Its job file, its version, its chunks, two status changes and its completion.
      std::lock_guard lock(mutex_);
      files_[k].service_calls = 5 + totals.chunks;
      if (outcome && !*outcome) {
        auto kind = outcome->error().kind();
        files_[k].pushed_back = kind != StorageError::Kind::NotFound && kind != StorageError::Kind::PermissionDenied &&
                                kind != StorageError::Kind::Validation;
      }
    }

    if (auto run_error = wait_for_earlier_gates(k)) {
      complete_stopped(job_file_id, totals, *run_error);
      return finish(k);
    }
    if (!outcome) {
      // Only a stop ends a file without an outcome: an earlier file's, or the job's own.
      if (auto stopped = job_stopped()) complete_stopped(job_file_id, totals, *stopped);
      return finish(k);
    }
    // Its chunks were registered while the lock was kept only if it is kept still.
    if (auto kept = lock_kept(); !kept && *outcome) *outcome = std::unexpected(std::move(kept.error()));
    if (!*outcome) {
      const std::string reason = outcome->error().to_string();
      log::error(kFileLoopLog, "File backup failed", {{"error", reason}});
      if (auto r = jobs.complete_file(file_completion(job_file_id, totals, api::backup_status::kFailed, reason)); !r)
        log::error(kFileLoopLog, "Failed to mark job file as failed",
                   {{"job_file_id", job_file_id.to_string()}, {"error", r.error().to_string()}});
      {
        std::lock_guard lock(mutex_);
        ++failed_files_;
      }
      emit(k, BackupResult{BackupResult::FileFailed{.file_path = path, .reason = reason}});
      return finish(k);
    }

    if (auto r = timed([&] {
          return jobs.complete_file(file_completion(job_file_id, totals, api::backup_status::kCompleted, std::nullopt));
        });
        !r)
      log::error(kFileLoopLog, "Failed to mark job file as completed",
                 {{"job_file_id", job_file_id.to_string()}, {"error", r.error().to_string()}});
    mark(BackedUpFile{.path = path, .version = version, .remote_file_id = **outcome});
    {
      std::lock_guard lock(mutex_);
      ++totals_.total_files;
      totals_.total_bytes += totals.bytes;
      totals_.uploaded_bytes += totals.uploaded;
      totals_.deduplicated_bytes += totals.deduplicated;
    }
    emit(k, BackupResult{BackupResult::FileCompleted{.file_path = path,
                                                     .total_chunks = totals.chunks,
                                                     .uploaded_bytes = totals.uploaded,
                                                     .deduplicated_bytes = totals.deduplicated}});
    finish(k);
  }

  // File k cannot go on and nor can the run. The earliest such file is the run's: its error
  // ends the run once the files before it are done. A later one was only ahead of its turn.
  void stop_run(std::size_t k, StorageError error, std::optional<Uuid> job_file_id, bool adaptor_failed) {
    {
      std::lock_guard lock(mutex_);
      files_[k].gate = Gate::StoppedTheRun;
      if (k < stopped_at_) {
        stopped_at_ = k;
        run_error_ = error;
        for (std::size_t later = k + 1; later < next_; ++later) files_[later].stop.request_stop();
      }
    }
    changed_.notify_all();
    room_.notify_all();
    if (auto earlier = wait_for_earlier_gates(k)) {
      if (job_file_id) complete_stopped(*job_file_id, {}, *earlier);
      return finish(k);
    }
    if (adaptor_failed) {
      log::error(kFileLoopLog, "Storage adaptor creation failed — marking job file as failed",
                 {{"error", error.to_string()}});
      (void)loop_.services.backup_job_api.complete_file(
          file_completion(*job_file_id, {}, api::backup_status::kFailed, error.to_string()));
    }
    finish(k);
  }

  // Whether the lock is still kept; a loss is the run's from now on.
  StorageResult<void> lock_kept() {
    if (!loop_.lock.kept) return {};
    auto kept = loop_.lock.kept();
    if (!kept && loop_.lock.lost && loop_.lock.lost()) {
      std::lock_guard lock(mutex_);
      if (!lock_lost_) lock_lost_ = kept.error();
    }
    return kept;
  }

  std::optional<StorageError> lost_lock() {
    std::lock_guard lock(mutex_);
    return lock_lost_;
  }

  // File k comes after the lock was lost: it fails without its task.
  void fail_unbegun(std::size_t k, const StorageError& lost) {
    pass_gate(k);
    if (wait_for_earlier_gates(k)) return finish(k);
    {
      std::lock_guard lock(mutex_);
      ++failed_files_;
    }
    emit(k, BackupResult{BackupResult::FileFailed{.file_path = candidates_[k].path, .reason = lost.to_string()}});
    finish(k);
  }

  // File k was stopped by an earlier file before its task began.
  void abandon(std::size_t k, std::optional<Uuid> job_file_id) {
    pass_gate(k);
    auto run_error = wait_for_earlier_gates(k);
    if (!run_error) run_error = job_stopped();
    if (job_file_id && run_error) complete_stopped(*job_file_id, {}, *run_error);
    finish(k);
  }

  void pass_gate(std::size_t k) {
    {
      std::lock_guard lock(mutex_);
      files_[k].gate = Gate::Passed;
    }
    changed_.notify_all();
  }

  std::stop_token stop_token(std::size_t k) {
    std::lock_guard lock(mutex_);
    return files_[k].stop.get_token();
  }

  // Waits until no file before k holds the run open. The run's error when one of them
  // stopped it (file k then never had its turn), else nothing.
  std::optional<StorageError> wait_for_earlier_gates(std::size_t k) {
    std::unique_lock lock(mutex_);
    // Even when an earlier file has stopped the run already, a still earlier one may yet
    // stop it with its own error.
    changed_.wait(lock, [&] {
      while (gates_closed_ < k && files_[gates_closed_].gate != Gate::Open) ++gates_closed_;
      return gates_closed_ >= k;
    });
    if (stopped_at_ < k) return run_error_;
    return std::nullopt;
  }

  std::optional<StorageError> job_stopped() {
    std::lock_guard lock(mutex_);
    if (!cancelled_) return std::nullopt;
    return stopped_error();
  }

  // A file that was under way when an earlier file stopped the run.
  void complete_stopped(const Uuid& job_file_id, const FileTotals& totals, const StorageError& run_error) {
    (void)loop_.services.backup_job_api.complete_file(
        file_completion(job_file_id, totals, api::backup_status::kFailed, run_error.to_string()));
  }

  void finish(std::size_t k) {
    bool at_head;
    {
      std::lock_guard lock(mutex_);
      files_[k].done = true;
      at_head = k == head_;
    }
    if (at_head) records_.notify_one();
  }

  // Sends the records file by file in list order, each file's as they come, and ends after
  // the last file or after the file that stopped the run.
  void forward(Sender<BackupResult>& progress) {
    for (std::size_t head = 0; head < files_.size(); ++head) {
      {
        std::lock_guard lock(mutex_);
        head_ = head;
      }
      for (;;) {
        std::vector<BackupResult> batch;
        bool done;
        {
          std::unique_lock lock(mutex_);
          // A stopped job starts no file after those under way.
          auto never_started = [&] { return cancelled_ && head >= next_; };
          records_.wait(lock, [&] { return !files_[head].records.empty() || files_[head].done || never_started(); });
          if (never_started()) return;
          batch.swap(files_[head].records);
          done = files_[head].done;
        }
        for (auto& record : batch) progress.send(std::move(record));
        if (done) break;
      }
      std::lock_guard lock(mutex_);
      if (stopped_at_ == head) return;
    }
  }

  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t kMarkBatch = 32;

  std::vector<BackupCandidate>& candidates_;
  const BackupFileLoop& loop_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a gate moved
  std::condition_variable records_;  // the head file has records to send, or is done
  std::size_t head_ = 0;             // the file whose records are being sent
  std::vector<File> files_;
  std::size_t next_ = 0;            // the next file to start
  std::size_t gates_closed_ = 0;    // files before this one are all past their gate
  std::size_t stopped_at_ = kNone;  // the earliest file that stopped the run
  std::optional<StorageError> run_error_;
  std::optional<StorageError> lock_lost_;  // the storage lock's loss, once a file met it
  std::uint64_t failed_files_ = 0;
  BackupResult::Completed totals_;
  InFlightLimit limit_;
  const std::size_t descriptor_bound_;  // the most files the process has descriptors for
  std::condition_variable room_;        // a file ended, or there are no files left to start
  std::vector<std::jthread> workers_;
  bool closing_ = false;      // no worker is started any more
  bool cancelled_ = false;    // the job was stopped (loop.stop)
  std::size_t idle_ = 0;      // workers waiting for room
  std::size_t running_ = 0;   // files taken and not ended
  std::size_t reserved_ = 0;  // their cost
  std::shared_ptr<ByteBudget> budget_;
  std::vector<BackedUpFile> marks_;  // not written yet
};

}  // namespace

StorageResult<void> run_backup_files(std::vector<BackupCandidate> candidates, Sender<api::BackupResult>& progress,
                                     const BackupFileLoop& loop) {
  const auto& jobs = loop.services.backup_job_api;
  std::uint64_t failed_files = 0;
  BackupResult::Completed job_totals;
  if (loop.stop.stop_requested()) return std::unexpected(StorageError::internal(std::string(kBackupStopped)));
  if (!candidates.empty()) {
    FilesInFlight files(candidates, loop);
    if (auto stopped = files.run(progress)) return std::unexpected(std::move(*stopped));
    failed_files = files.failed_files();
    job_totals = files.totals();
  }

  api::CompleteBackupJobRequest completion{.id = loop.job_id, .status = std::string(api::backup_status::kCompleted)};
  if (failed_files + loop.skipped_entries > 0) {
    completion.status = api::backup_status::kCompletedWithErrors;
    completion.error_message = api::not_backed_up_message(static_cast<std::int64_t>(failed_files),
                                                          static_cast<std::int64_t>(loop.skipped_entries));
  }
  if (auto r = jobs.complete(completion); !r)
    log::error(kFileLoopLog, "Failed to mark backup job as completed",
               {{"job_id", loop.job_id.to_string()}, {"error", r.error().to_string()}});
  // A record the receiver no longer takes is dropped: the job goes on as if it had been read.
  progress.send(BackupResult{job_totals});

  auto cleaned = cleanup_backed_up_files(loop.config_id, loop.job_id, loop.cleanup_type, loop.services.local_index,
                                         jobs, loop.derived_keys, loop.source_directory);
  progress.send(BackupResult{
      BackupResult::CleanupCompleted{.files_deleted = cleaned.files_deleted, .bytes_freed = cleaned.bytes_freed}});
  return {};
}

}  // namespace vm
