#pragma once
// Sleeping that a stop request ends at once: a storage lock's refresher between renewals, a
// backup's pauses while it waits. Cancellation throughout the runtime is std::stop_source /
// std::stop_token.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vm {

// Sleeps until `deadline` unless `stop` is requested first. True when the deadline passed,
// false when the sleep was cancelled (also when the stop was already requested).
template <class Clock, class Duration>
bool sleep_until(std::chrono::time_point<Clock, Duration> deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

// A duration too long for the clock sleeps until a stop request.
template <class Rep, class Period>
bool sleep_for(std::chrono::duration<Rep, Period> duration, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  auto room = Clock::time_point::max() - now;
  // Compared in floating point: converting a long duration to the clock's ticks overflows.
  if (std::chrono::duration<double>(duration) >= std::chrono::duration<double>(room))
    return sleep_until(Clock::time_point::max(), std::move(stop));
  return sleep_until(now + std::chrono::ceil<Clock::duration>(duration), std::move(stop));
}

// Sleeps until `now()` reaches `deadline`, on a clock no wait can be put on (BootClock, which
// counts a suspend that steady time sleeps through, or a clock a test moves): in slices of
// at most `slice` of steady time, reading the clock again after each. As sleep_until
// otherwise; a deadline already passed returns at once.
template <class Now, class TimePoint, class Rep, class Period>
bool sleep_until_on(Now&& now, TimePoint deadline, std::chrono::duration<Rep, Period> slice, std::stop_token stop) {
  for (auto at = now(); at < deadline; at = now())
    if (!sleep_for(std::min<std::chrono::nanoseconds>(deadline - at, slice), stop)) return false;
  return !stop.stop_requested();
}

}  // namespace vm
