/*
 * Checks a watched value that numbers its publications, and the cancellable sleeps used next to
 * it. A reader remembers the last version it saw and waits for a newer one, so it may skip values
 * but cannot miss that something changed. In the waiting tests a helper thread publishes, stops or
 * moves a clock after a short pause, and the return value tells a completed wait from a cancelled
 * one.
 */
#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancellable_wait.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

TEST(Watch, PublicationsCountUpFromTheInitialValue) {
  Watch<std::string> w("idle");
  auto start = w.current();
  EXPECT_EQ(start.value, "idle");
  // The initial value is version 0 and not a publication, so the first publish returns 1.
  EXPECT_EQ(start.version, 0u);
  EXPECT_EQ(w.publish("running"), 1u);
  EXPECT_EQ(w.publish("running"), 2u) << "an equal value is still a publication";
  auto now = w.current();
  EXPECT_EQ(now.value, "running");
  EXPECT_EQ(now.version, 2u);
}

TEST(Watch, WaitReturnsAtOnceWhenANewerVersionExists) {
  Watch<int> w(0);
  w.publish(5);
  w.publish(6);
  // The second argument is a default stop token, which can never request a stop. Version 2 is
  // already newer than 0, so no wait takes place.
  auto seen = w.wait_newer(0, {});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->value, 6) << "a reader gets the latest value, not every step";
  EXPECT_EQ(seen->version, 2u);
}

TEST(Watch, WaitBlocksUntilTheNextPublication) {
  Watch<int> w(0);
  // Read before the publisher starts, so a publication that comes before the wait still counts as
  // newer and cannot be missed.
  auto seen = w.current().version;
  std::thread publisher([&] {
    std::this_thread::sleep_for(20ms);
    w.publish(42);
  });
  auto next = w.wait_newer(seen, {});
  publisher.join();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value, 42);
  EXPECT_EQ(next->version, seen + 1);
}

TEST(Watch, StopAndTimeoutEndTheWaitWithNothing) {
  Watch<int> w(0);
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(w.wait_newer(0, stop.get_token()));
  canceller.join();
  EXPECT_FALSE(w.wait_newer_for(0, {}, 10ms));
  w.publish(1);
  // Version 1 is newer than 0, so the same timed wait that has just run out now returns a value.
  EXPECT_TRUE(w.wait_newer_for(0, {}, 10ms));
}

TEST(Watch, ReadersFollowPublishersToTheLastVersion) {
  constexpr int kPublishers = 4;
  constexpr int kEach = 2000;
  Watch<int> w(0);
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      std::uint64_t seen = 0;
      // 4 publishers with 2000 publications each end at version 8000. A reader may jump over
      // versions on the way, but has to be woken for the last one or it would hang.
      while (seen < kPublishers * kEach) {
        auto next = w.wait_newer(seen, {});
        ASSERT_TRUE(next);
        // Strictly greater: a wake-up that returned the version already seen would break the
        // promise of wait_newer.
        ASSERT_GT(next->version, seen);
        seen = next->version;
      }
    });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p)
    publishers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) w.publish(i);
    });
  for (auto& t : publishers) t.join();
  for (auto& t : readers) t.join();
  // Only the version is fixed; which publisher's value comes last depends on scheduling.
  EXPECT_EQ(w.current().version, std::uint64_t{kPublishers * kEach});
}

TEST(CancellableWait, SleepEndsAtOnceOnStop) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // The result is false for a cancelled sleep and true for one that ran its full time.
  EXPECT_FALSE(sleep_for(std::chrono::hours(1), stop.get_token()));
  canceller.join();
  EXPECT_FALSE(sleep_for(1ms, stop.get_token())) << "an already requested stop cancels";
}

TEST(CancellableWait, SleepRunsItsTimeWithoutStop) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleep_for(5ms, {}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

TEST(CancellableWait, DurationBeyondTheClockWaitsForStop) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // Adding hours::max() to the present time does not fit the clock's range, so the sleep must not
  // turn into a deadline in the past that returns true at once.
  EXPECT_FALSE(sleep_for(std::chrono::hours::max(), stop.get_token()));
  canceller.join();
}

// The clock jumps by an hour (a suspend, a test's clock) while steady time moves milliseconds.
TEST(CancellableWait, SleepOnAReadClockEndsOnceThatClockPassesTheDeadline) {
  // Atomic because the jumping thread writes it while the sleeping one reads it.
  std::atomic<std::int64_t> now_s{0};
  auto now = [&] { return std::chrono::seconds(now_s.load()); };
  std::thread jump([&] {
    std::this_thread::sleep_for(20ms);
    now_s = 3600;
  });
  // The clock is read again every 1ms of steady time, so the jump from 0 to 3600 ends the sleep
  // soon after it happens.
  EXPECT_TRUE(sleep_until_on(now, std::chrono::seconds(3600), 1ms, {}));
  jump.join();
  // The clock stands at 3600, past the deadline of 10, so it must be read before the first pause
  // or this would take an hour.
  EXPECT_TRUE(sleep_until_on(now, std::chrono::seconds(10), std::chrono::hours(1), {})) << "a deadline passed already";

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // 3600 is still short of 7200 and the next reading is an hour away, so the stop has to interrupt
  // the pause itself.
  EXPECT_FALSE(sleep_until_on(now, std::chrono::seconds(7200), std::chrono::hours(1), stop.get_token()));
  canceller.join();
}

}  // namespace
}  // namespace vm
