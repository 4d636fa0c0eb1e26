/*
 * A thread sleeps on a condition variable until the destructor disarms it or the limit passes, and
 * in the latter case ends the whole process.
 */
#include "support/processes/watchdog.h"

#include <unistd.h>

#include <cstdio>

namespace vm::test {

Watchdog::Watchdog(std::chrono::seconds limit, std::string what) {
  thread_ = std::thread([this, limit, what = std::move(what)] {
    std::unique_lock lock(mutex_);
    // The predicate makes a disarm that came before the wait count, and ignores spurious wakeups.
    if (done_.wait_for(lock, limit, [this] { return disarmed_; })) return;
    std::fprintf(stderr, "watchdog: %s took longer than %lld s; the test program stops here\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    ::_exit(124);
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    disarmed_ = true;
  }
  done_.notify_one();
  thread_.join();
}

}  // namespace vm::test
