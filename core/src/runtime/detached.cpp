#include "runtime/detached.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vm {
namespace {

struct Count {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

// Leaked on purpose: detached threads may still finish while the process exits.
Count& count() {
  static Count* c = new Count();
  return *c;
}

void finished() {
  auto& c = count();
  std::lock_guard lock(c.mutex);
  if (--c.running == 0) c.idle.notify_all();
}

}  // namespace

void spawn_detached(std::move_only_function<void()> task) {
  auto& c = count();
  {
    std::lock_guard lock(c.mutex);
    ++c.running;
  }
  auto job = std::make_shared<std::move_only_function<void()>>(std::move(task));
  auto run = [job] {
    (*job)();
    // The task's captures go before it counts as finished.
    *job = nullptr;
    finished();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();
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
