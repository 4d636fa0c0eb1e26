#pragma once
// Ends the whole test program when a scope takes longer than it may: for tests of code
// that, broken, would block for good (a read of a pipe, a device that never ends), so that
// the run fails with a message instead of hanging until an outside timeout.
//
//   test::Watchdog watchdog(std::chrono::seconds(60), "reading a replaced file");
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vm::test {

class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace vm::test
