#include "runtime/detached.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/thread_traces.h"

namespace vm {
namespace {

// A finished task's thread waits this long for the next task before it ends: a backup starts
// one task per file, and starting a thread for each costs more than the task's own work for
// a small file.
constexpr auto kIdleThreadLinger = std::chrono::seconds(2);

struct Count {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
  // Threads waiting for a task, and the tasks handed to them.
  std::condition_variable work;
  std::size_t waiting = 0;
  std::deque<std::move_only_function<void()>> queued;
};

std::atomic<Count*>& current();

// Leaked on purpose: detached threads may still finish while the process exits.
Count* fresh_count() {
  // A forked child has none of the parent's threads: idle ones it counted would take its
  // tasks and never run them.
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] { current().store(new Count()); });
  (void)registered;
  return new Count();
}

std::atomic<Count*>& current() {
  static std::atomic<Count*> c{fresh_count()};
  return c;
}

Count& count() { return *current().load(); }

void run_one(std::move_only_function<void()>& task) {
  task();
  // The task's captures go before it counts as finished.
  task = nullptr;
  scrub_thread_traces();
  auto& c = count();
  std::lock_guard lock(c.mutex);
  if (--c.running == 0) c.idle.notify_all();
}

void worker(std::move_only_function<void()> task) {
  auto& c = count();
  for (;;) {
    run_one(task);
    std::unique_lock lock(c.mutex);
    ++c.waiting;
    bool got = c.work.wait_for(lock, kIdleThreadLinger, [&] { return !c.queued.empty(); });
    --c.waiting;
    if (!got) return;
    task = std::move(c.queued.front());
    c.queued.pop_front();
  }
}

}  // namespace

void spawn_detached(std::move_only_function<void()> task) {
  auto& c = count();
  {
    std::lock_guard lock(c.mutex);
    ++c.running;
    if (c.waiting > c.queued.size()) {
      c.queued.push_back(std::move(task));
      c.work.notify_one();
      return;
    }
  }
  auto job = std::make_shared<std::move_only_function<void()>>(std::move(task));
  try {
    std::thread([job] { worker(std::move(*job)); }).detach();
  } catch (const std::system_error&) {
    run_one(*job);
  }
}

std::size_t detached_tasks_running() {
  auto& c = count();
  std::lock_guard lock(c.mutex);
  return c.running;
}

bool wait_for_detached_tasks(std::chrono::milliseconds timeout) {
  auto& c = count();
  std::unique_lock lock(c.mutex);
  return c.idle.wait_for(lock, timeout, [&] { return c.running == 0; });
}

}  // namespace vm
