/*
 * Keeps a queue that worker threads drain in order of arrival, growing by a thread when a new task
 * finds too few workers waiting. A task runs with the mutex released, so it may spawn others. The
 * worker that finishes the last task signals idle_, on which wait_idle and shut_down wait.
 */
#include "shell/command_pool.h"

#include <cstdio>
#include <exception>

#include "runtime/thread_traces.h"

namespace vm::desktop {

CommandPool::CommandPool(std::size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

CommandPool::~CommandPool() { shut_down(); }

void CommandPool::spawn(std::move_only_function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_ && threads_.empty()) {
    lock.unlock();
    task();
    return;
  }
  queue_.push_back(std::move(task));
  // A notified worker counts as waiting until it wakes, and its task stays queued until then;
  // hence the comparison with the whole queue. With one waiting and two queued, 1 < 2 starts a
  // thread.
  if (waiting_ < queue_.size() && threads_.size() < max_threads_ && !stopping_)
    threads_.emplace_back([this] { work(); });
  else
    wake_.notify_one();
}

void CommandPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++waiting_;
    wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    --waiting_;
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++active_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "command pool: task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "command pool: task failed\n");
    }
    task = nullptr;  // its captures go before the task counts as done
    scrub_thread_traces();
    lock.lock();
    --active_;
    if (active_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

bool CommandPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return active_ == 0 && queue_.empty(); });
}

// Must not be called from a task: that task stays counted in active_ and the wait would never end.
void CommandPool::shut_down() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    // Tasks may still spawn tasks: let the queue run dry before the threads are told to go.
    idle_.wait(lock, [&] { return active_ == 0 && queue_.empty(); });
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t CommandPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace vm::desktop
