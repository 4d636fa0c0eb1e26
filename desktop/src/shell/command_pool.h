#pragma once
// The threads commands and tray actions run on. A new thread is started whenever every
// thread is busy (up to a limit), so that commands held by a slow service never keep a
// quick one waiting. Threads stay for the life of the pool.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vm::desktop {

class CommandPool {
 public:
  explicit CommandPool(std::size_t max_threads = 64);
  // Runs what is queued, then joins every thread.
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  void spawn(std::move_only_function<void()> task);
  // True once no task is queued or running; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Waits for every task (those they spawn included) and joins the threads; later spawns
  // run on the calling thread.
  void shut_down();
  std::size_t threads() const;

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;  // threads waiting for a task
  std::size_t active_ = 0;   // tasks running
  bool stopping_ = false;
};

}  // namespace vm::desktop
