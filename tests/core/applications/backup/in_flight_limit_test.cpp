#include "applications/backup/in_flight_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vm {
namespace {

using namespace std::chrono_literals;
using Duration = InFlightLimit::Duration;

// Files of `calls` round trips each, `files` of them; every call takes `calls_take` in turn
// and every file `file_takes` from start to end.
struct Traffic {
  std::string what;
  std::vector<Duration> calls_take;
  Duration file_takes;
  std::uint32_t calls = 6;
  std::size_t files = 400;
};

void play(InFlightLimit& limit, const Traffic& t) {
  std::size_t call = 0;
  for (std::size_t f = 0; f < t.files; ++f) {
    for (std::uint32_t c = 0; c < t.calls; ++c) limit.call_took(t.calls_take[call++ % t.calls_take.size()]);
    limit.file_done(t.file_takes, t.calls, false);
  }
}

TEST(InFlightLimit, FollowsTheServicesDistanceNotTheQueuesOfItsOwnFiles) {
  struct Case {
    Traffic traffic;
    std::size_t at_least, at_most;
  };
  const std::vector<Case> rows = {
      // A service on this machine that answers in 0.2 ms, most calls waiting in queues our
      // own files made: counting the queue as the service's distance let the count run away
      // to the maximum, which made the queues longer still.
      {{"near, queued", {0.2ms, 5ms, 5ms, 5ms, 5ms, 5ms, 5ms, 5ms}, 10ms},
       kDefaultFilesInFlight,
       2 * kDefaultFilesInFlight},
      {{"near", {0.2ms}, 10ms}, kDefaultFilesInFlight, 2 * kDefaultFilesInFlight},
      // 20 ms away: six round trips are nearly all of a file's time.
      {{"far", {20ms}, 125ms}, 100, kMaxFilesInFlight},
      // Nothing but waiting: the most.
      {{"only waiting", {20ms}, 120ms}, kMaxFilesInFlight, kMaxFilesInFlight},
      // A storage slower than the service: local work is most of the time.
      {{"slow storage", {20ms}, 1s}, kDefaultFilesInFlight, 2 * kDefaultFilesInFlight},
  };
  for (const Case& row : rows) {
    InFlightLimit limit(kFollowTheService);
    EXPECT_EQ(limit.target(), kDefaultFilesInFlight) << row.traffic.what << ": before any file ends";
    play(limit, row.traffic);
    EXPECT_GE(limit.target(), row.at_least) << row.traffic.what;
    EXPECT_LE(limit.target(), row.at_most) << row.traffic.what;
  }
}

TEST(InFlightLimit, APushBackHalvesTheCountWhichGrowsBackByOneAFile) {
  InFlightLimit limit(kFollowTheService);
  play(limit, {"far", {20ms}, 125ms});
  const std::size_t before = limit.target();
  limit.file_done(125ms, 6, true);
  EXPECT_EQ(limit.target(), before / 2);
  limit.file_done(125ms, 6, false);
  EXPECT_EQ(limit.target(), before / 2 + 1);
}

TEST(InFlightLimit, AFixedCountStaysFixed) {
  for (std::size_t n : {1u, 4u, 300u}) {
    InFlightLimit limit(n);
    EXPECT_FALSE(limit.follows_the_service());
    play(limit, {"far", {20ms}, 125ms});
    EXPECT_EQ(limit.target(), n);
  }
}

}  // namespace
}  // namespace vm
