/*
 * Keeps a numbered entry for each running job and hands out the session's stop token with it. A
 * job holds its Entry, feeds it progress records that update the stored figures, and ends the
 * entry by destroying it. The entries and the stop source share one mutex. To end a session, call
 * stop_all and then wait_ended, which blocks until the map is empty and then prepares a fresh stop
 * source.
 */
#include "models/session_jobs.h"

#include <utility>

namespace vm::desktop {

// The source must lose its pointer, or its destructor would end the job that the new Entry now
// holds.
SessionJobs::Entry::Entry(Entry&& other) noexcept
    : jobs_(std::exchange(other.jobs_, nullptr)), id_(other.id_), stop_(std::move(other.stop_)) {}

// A job already held here is ended before the other is taken over. Without the self check, an
// Entry assigned to itself would end its own job.
SessionJobs::Entry& SessionJobs::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    if (jobs_) jobs_->end(id_);
    jobs_ = std::exchange(other.jobs_, nullptr);
    id_ = other.id_;
    stop_ = std::move(other.stop_);
  }
  return *this;
}

SessionJobs::Entry::~Entry() {
  if (jobs_) jobs_->end(id_);
}

// The same figures the page adds up from the records it receives.
void SessionJobs::Entry::follow(const api::BackupResult& record) {
  if (!jobs_) return;
  std::lock_guard lock(jobs_->mutex_);
  auto job = jobs_->jobs_.find(id_);
  if (job == jobs_->jobs_.end() || !job->second.backup) return;
  // The reference points into the map, so it may be used only while the lock is held, since end()
  // can erase the job from another thread.
  api::RunningBackup& b = *job->second.backup;
  using R = api::BackupResult;
  if (const auto* scanned = std::get_if<R::IndexUpdated>(&record.value)) {
    b.entries_skipped = scanned->files_failed;
  } else if (const auto* found = std::get_if<R::CandidatesFound>(&record.value)) {
    b.total_files = found->total_files;
    b.total_bytes = found->total_bytes;
  } else if (const auto* waiting = std::get_if<R::WaitingForCollection>(&record.value)) {
    b.collection_lock_renewed_at = waiting->lock_renewed_at;
  } else if (const auto* started = std::get_if<R::FileStarted>(&record.value)) {
    b.collection_lock_renewed_at.reset();
    b.current_file = started->file_path;
    b.current_file_size = started->file_size;
    b.current_file_bytes = 0;
  } else if (const auto* chunk = std::get_if<R::ChunkUploaded>(&record.value)) {
    // Assigned, not added: the record carries the total for the file so far.
    b.current_file_bytes = chunk->bytes_uploaded;
  } else if (const auto* done = std::get_if<R::FileCompleted>(&record.value)) {
    ++b.files_completed;
    b.uploaded_bytes += done->uploaded_bytes;
    b.deduplicated_bytes += done->deduplicated_bytes;
    // Relies on the size set by FileStarted. For a 500-byte file with 300 bytes uploaded and 200
    // deduplicated, finished_file_bytes grows by 500, whatever the last chunk reported. A failed
    // file adds nothing here.
    b.finished_file_bytes += b.current_file_size;
    b.current_file_bytes = b.current_file_size;
  } else if (std::get_if<R::FileFailed>(&record.value)) {
    ++b.files_failed;
  }
}

void SessionJobs::Entry::follow(const api::RestoreResult& record) {
  if (!jobs_) return;
  std::lock_guard lock(jobs_->mutex_);
  auto job = jobs_->jobs_.find(id_);
  if (job == jobs_->jobs_.end() || !job->second.restore) return;
  api::RunningRestore& r = *job->second.restore;
  using R = api::RestoreResult;
  if (const auto* verifying = record.as<R::VerifyingChunks>()) {
    r.total_files = verifying->total_files;
  } else if (record.as<R::IntegrityCheckComplete>()) {
    r.verifying = false;
  } else if (const auto* started = record.as<R::FileStarted>()) {
    r.current_file = started->file_path;
    r.current_file_size = started->file_size;
    r.current_file_bytes = 0;
  } else if (const auto* chunk = record.as<R::ChunkDownloaded>()) {
    r.current_file_bytes = chunk->bytes_restored;
  } else if (const auto* done = record.as<R::FileCompleted>()) {
    ++r.files_completed;
    r.restored_bytes += done->restored_bytes;
    r.current_file_bytes = r.current_file_size;
  } else if (record.as<R::FileSkipped>()) {
    // A skipped file counts as completed too, so files_skipped is a part of files_completed and
    // must not be added to it.
    ++r.files_completed;
    ++r.files_skipped;
  } else if (const auto* failed = record.as<R::Failed>(); failed && failed->file_path) {
    ++r.files_failed;
  }
}

std::stop_token SessionJobs::stop_token() const {
  std::lock_guard lock(mutex_);
  return stop_.get_token();
}

// Number and token are taken under one lock. A job begun between stop_all and the end of
// wait_ended therefore receives a token that is already stopped. Numbers only grow, so walking the
// map backwards finds the latest job first.
SessionJobs::Entry SessionJobs::begin(Job job) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  jobs_.emplace(id, std::move(job));
  return Entry(this, id, stop_.get_token());
}

SessionJobs::Entry SessionJobs::begin_backup(const Uuid& config_id) {
  return begin({.backup = api::RunningBackup{.config_id = config_id}});
}

SessionJobs::Entry SessionJobs::begin_restore(const Uuid& config_id) {
  return begin({.restore = api::RunningRestore{.config_id = config_id}});
}

SessionJobs::Entry SessionJobs::begin_other() { return begin({}); }

void SessionJobs::end(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    jobs_.erase(id);
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  ended_.notify_all();
}

std::optional<api::RunningBackup> SessionJobs::running_backup() const {
  std::lock_guard lock(mutex_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it)
    if (it->second.backup) return it->second.backup;
  return std::nullopt;
}

std::optional<api::RunningRestore> SessionJobs::running_restore() const {
  std::lock_guard lock(mutex_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it)
    if (it->second.restore) return it->second.restore;
  return std::nullopt;
}

std::size_t SessionJobs::running() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void SessionJobs::stop_all() {
  std::lock_guard lock(mutex_);
  stop_.request_stop();
}

void SessionJobs::wait_ended() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return jobs_.empty(); });
  // A stop request cannot be withdrawn, so a new source is needed for later jobs. Tokens handed
  // out earlier stay stopped and must be fetched again. Without a stop request the source is kept.
  if (stop_.stop_requested()) stop_ = std::stop_source();
}

}  // namespace vm::desktop
