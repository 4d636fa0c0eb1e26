#include "applications/restore/restore_pool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "domain/crypto_thread.h"
#include "runtime/thread_traces.h"

namespace vm {

void FolderSyncs::sync_now(int folder) const {
  // A file system that cannot sync a folder keeps the renames all the same.
  if (sync_folder_)
    sync_folder_(folder);
  else
    ::fsync(folder);
}

void FolderSyncs::sync(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return sync_now(folder);
  std::unique_lock lock(mutex_);
  Folder& f = folders_[{st.st_dev, st.st_ino}];
  const std::uint64_t mine = ++f.asked;
  while (f.synced < mine) {
    if (f.syncing) {
      // Woken by the end of the sync that covers this ask: the one under way if it began after
      // the ask, else the next.
      const std::uint64_t covering = mine <= f.covering ? f.begun : f.begun + 1;
      f.ended[covering % 2].wait(lock);
      continue;
    }
    f.syncing = true;
    const std::uint64_t begun = ++f.begun;
    f.covering = f.asked;
    lock.unlock();
    sync_now(folder);
    lock.lock();
    f.synced = f.covering;
    f.syncing = false;
    const bool more = f.asked > f.synced;
    lock.unlock();
    // Those it covers leave; of those that asked meanwhile, one begins the next sync and the
    // others sleep on until it ends.
    f.ended[begun % 2].notify_all();
    if (more) f.ended[(begun + 1) % 2].notify_one();
    return;
  }
}

SideThread::~SideThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SideThread::run_beside(std::move_only_function<void()> second, std::move_only_function<void()> first) {
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(second);
    busy_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
  }
  changed_.notify_all();
  first();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
}

void SideThread::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return job_.has_value() || quit_; });
    if (!job_) break;
    auto job = std::move(*job_);
    job_.reset();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
  lock.unlock();
  end_thread_crypto_state();
}

void for_each_at_once(std::size_t n, std::size_t threads, const std::function<void(std::size_t i)>& each) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) each(i);
  };
  std::vector<std::jthread> helpers;
  const std::size_t count = std::min(threads, n);
  for (std::size_t t = 1; t < count; ++t)
    helpers.emplace_back([&] {
      work();
      // Their stacks hold the frames of service calls (the access token), as the workers' do.
      end_thread_crypto_state();
      scrub_thread_traces();
    });
  work();
}

RestorePool::RestorePool(std::size_t files, Settings settings, std::stop_token stop)
    : settings_(std::move(settings)), job_stop_(std::move(stop)), files_(files) {}

void RestorePool::run(const std::function<void(std::size_t k, SideThread& side)>& handle,
                      Sender<api::RestoreResult>& progress) {
  // The job's stop: no file starts any more and the files under way stop at their next step.
  std::stop_callback on_stop(job_stop_, [this] { cancel(); });
  std::vector<std::jthread> workers;
  const std::size_t count = std::clamp<std::size_t>(settings_.workers, 1, std::max<std::size_t>(files_.size(), 1));
  for (std::size_t i = 0; i < count; ++i) workers.emplace_back([this, &handle] { work(handle); });
  forward(progress);
  workers.clear();  // joins them
}

void RestorePool::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    cancelled_mid_run_ = finished_ < files_.size();
    for (std::size_t k = 0; k < next_; ++k) files_[k].stop.request_stop();
  }
  room_.notify_all();
  records_.notify_all();
}

// Each worker has its side thread, and ends its crypto state, as a job task's thread does; its
// stack outlives it in the C library's cache of stacks, with the frames of every file's
// service calls (the access token) in it.
void RestorePool::work(const std::function<void(std::size_t k, SideThread& side)>& handle) {
  {
    SideThread side;
    std::optional<std::size_t> ended;
    while (auto k = next_file(ended)) {
      handle(*k, side);
      ended = *k;
    }
  }
  end_thread_crypto_state();
  scrub_thread_traces();
}

bool RestorePool::admits_next() const {
  if (running_ == 0) return true;
  if (running_ >= settings_.workers) return false;
  const std::size_t cost = settings_.cost ? settings_.cost(next_) : 0;
  return reserved_ + cost <= settings_.budget;
}

std::optional<std::size_t> RestorePool::next_file(std::optional<std::size_t> ended) {
  std::unique_lock lock(mutex_);
  if (ended) {
    --running_;
    reserved_ -= settings_.cost ? settings_.cost(*ended) : 0;
  }
  auto nothing_left = [&] { return next_ >= files_.size() || ended_at_ != kNone || cancelled_; };
  room_.wait(lock, [&] { return nothing_left() || admits_next(); });
  if (nothing_left()) {
    room_.notify_all();
    return std::nullopt;
  }
  const std::size_t k = next_++;
  ++running_;
  reserved_ += settings_.cost ? settings_.cost(k) : 0;
  if (next_ < files_.size() && admits_next()) room_.notify_one();
  return k;
}

void RestorePool::emit(std::size_t k, api::RestoreResult record) {
  // The forwarder looks on its own now and then (kForwardEvery): the records of the files done
  // meanwhile go out together, at one wake-up instead of one a record or a file.
  std::lock_guard lock(mutex_);
  files_[k].records.push_back(std::move(record));
}

std::stop_token RestorePool::stop_token(std::size_t k) {
  std::lock_guard lock(mutex_);
  return files_[k].stop.get_token();
}

RestorePool::Turns RestorePool::advance_gates() {
  const std::size_t from = gates_closed_;
  while (gates_closed_ < files_.size() && files_[gates_closed_].gate != Gate::Open) ++gates_closed_;
  // File k's turn comes once gates_closed_ reaches k.
  return {from + 1, std::min(gates_closed_ + 1, files_.size())};
}

void RestorePool::wake(Turns turns) {
  // Once the lock is let go: a file woken under it would only wait for it again.
  for (std::size_t k = turns.first; k < turns.second; ++k) files_[k].turn.notify_one();
}

void RestorePool::pass_gate(std::size_t k) {
  Turns turns;
  {
    std::lock_guard lock(mutex_);
    if (files_[k].gate == Gate::Passed) return;
    files_[k].gate = Gate::Passed;
    turns = advance_gates();
  }
  wake(turns);
}

std::optional<StorageError> RestorePool::wait_for_earlier_gates(std::size_t k) {
  std::unique_lock lock(mutex_);
  // Even when a file has ended the run already, an earlier one may yet end it with its own error.
  files_[k].turn.wait(lock, [&] { return gates_closed_ >= k; });
  if (ended_at_ < k) return run_error_;
  return std::nullopt;
}

bool RestorePool::end_run(std::size_t k, StorageError error) {
  Turns turns;
  {
    std::lock_guard lock(mutex_);
    if (k < ended_at_) {
      ended_at_ = k;
      run_error_ = std::move(error);
      for (std::size_t later = k + 1; later < next_; ++later) files_[later].stop.request_stop();
    }
    // It ends the run, or is past it: either way no later file waits for it.
    files_[k].gate = Gate::Passed;
    turns = advance_gates();
  }
  wake(turns);
  room_.notify_all();
  std::unique_lock lock(mutex_);
  ++ending_;
  ended_cv_.wait(lock, [&] {
    while (ended_ < k && files_[ended_].done) ++ended_;
    return ended_ >= k;
  });
  --ending_;
  return ended_at_ == k;
}

void RestorePool::finish(std::size_t k) {
  bool last;
  bool ending;
  Turns turns;
  {
    std::lock_guard lock(mutex_);
    files_[k].done = true;
    ++finished_;
    if (files_[k].gate == Gate::Open) {
      files_[k].gate = Gate::Passed;
      turns = advance_gates();
    }
    // With no file under way, the forwarder is not left to wait for its next look.
    last = k == head_ && finished_ == next_;
    ending = ending_ > 0;
  }
  wake(turns);
  if (ending) ended_cv_.notify_all();
  if (last) records_.notify_one();
}

void RestorePool::forward(Sender<api::RestoreResult>& progress) {
  for (std::size_t head = 0; head < files_.size(); ++head) {
    {
      std::lock_guard lock(mutex_);
      head_ = head;
    }
    for (;;) {
      std::vector<api::RestoreResult> batch;
      bool done;
      {
        std::unique_lock lock(mutex_);
        auto never_started = [&] { return (cancelled_ || ended_at_ < head) && head >= next_; };
        records_.wait_for(lock, kForwardEvery, [&] { return files_[head].done || never_started(); });
        if (never_started() && files_[head].records.empty()) return;
        batch.swap(files_[head].records);
        done = files_[head].done;
      }
      if (batch.empty() && !done) continue;
      for (auto& record : batch) progress.send(std::move(record));
      if (done) break;
    }
    std::lock_guard lock(mutex_);
    if (ended_at_ <= head) return;
  }
}

std::optional<std::size_t> RestorePool::ended_at() const {
  std::lock_guard lock(mutex_);
  if (ended_at_ == kNone) return std::nullopt;
  return ended_at_;
}

std::optional<StorageError> RestorePool::run_error() const {
  std::lock_guard lock(mutex_);
  return run_error_;
}

bool RestorePool::stopped_before_the_end() const {
  std::lock_guard lock(mutex_);
  return cancelled_mid_run_ && ended_at_ == kNone;
}

}  // namespace vm
