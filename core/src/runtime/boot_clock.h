#pragma once
// BootClock: this computer's elapsed time, counting the time it was suspended
// (CLOCK_BOOTTIME). steady_clock (CLOCK_MONOTONIC) stops while a laptop sleeps, so a wait or
// an age measured on it comes out short by the length of the sleep: a lock left unrenewed
// through a night would look renewed a minute ago. Never set, never stepped.
#include <time.h>

#include <chrono>
#include <cstdint>

namespace vm {

struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

}  // namespace vm
