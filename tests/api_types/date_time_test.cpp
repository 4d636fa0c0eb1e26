/*
 * Checks moving a time by a duration, where the nanosecond part has to carry into or borrow from
 * the seconds. Each case is run forwards and then backwards.
 */
#include "api_types/date_time.h"

#include <gtest/gtest.h>

#include <vector>

namespace vm {
namespace {

using namespace std::chrono_literals;

TEST(DateTime, MovesByDurationsAcrossSecondBoundaries) {
  struct Case {
    DateTime from;
    std::chrono::nanoseconds by;
    DateTime to;
  };
  // Nanoseconds count upwards even before 1970: one nanosecond before zero is second -1 plus
  // 999'999'999.
  const std::vector<Case> cases = {
      {DateTime::from_unix(10, 900'000'000), 200ms, DateTime::from_unix(11, 100'000'000)},
      {DateTime::from_unix(10, 100'000'000), -200ms, DateTime::from_unix(9, 900'000'000)},
      {DateTime::from_unix(0), -1ns, DateTime::from_unix(-1, 999'999'999)},
      {DateTime::from_unix(7200, 5), -1h, DateTime::from_unix(3600, 5)},
      {DateTime::from_unix(1, 999'999'999), 1ns, DateTime::from_unix(2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.from + c.by, c.to) << c.from.to_rfc3339() << " + " << c.by.count() << "ns";
    EXPECT_EQ(c.to - c.by, c.from) << c.to.to_rfc3339() << " - " << c.by.count() << "ns";
  }
  // The fraction keeps its trailing zero, giving .120 and not .12.
  EXPECT_EQ(DateTime::from_unix(0, 120'000'000).to_rfc3339(UtcSuffix::Offset), "1970-01-01T00:00:00.120+00:00");
}

}  // namespace
}  // namespace vm
