/*
 * Worker threads take jobs in queue order from one mutex-guarded deque; destruction requests the
 * stop, lets them drain it, then joins them.
 */
#include "runtime/thread_pool.h"

#include "runtime/thread_traces.h"

namespace vm {

ThreadPool::ThreadPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  stop_.request_stop();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex: otherwise a worker between its check and its sleep could miss the
    // wake-up, and the join would hang.
    shutting_down_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return shutting_down_ || !queue_.empty(); });
      // Queued work still runs during shutdown, so that no spawned task is left unfinished.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
    // The job's captures are destroyed before the scrub, so what their destructors leave behind is
    // cleared too.
    job = nullptr;
    scrub_thread_traces();
  }
}

}  // namespace vm
