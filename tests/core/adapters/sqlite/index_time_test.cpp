/*
 * Pins the text form of times in the index: format_index_time writes UTC with a numeric +00:00
 * offset, and parse_index_time reads that form and other RFC 3339 spellings back into the same
 * instant. Text it refuses comes back as an error that says what is wrong with it.
 */
#include "adapters/sqlite/index_time.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

using std::chrono::nanoseconds;

// Compiles only where the system clock counts nanoseconds or finer, so no digit of ns is lost.
DateTime at(std::int64_t ns) {
  return DateTime::from_time_point(std::chrono::system_clock::time_point(nanoseconds(ns)));
}
constexpr std::int64_t kMay1At0830 = 1'714'552'200'000'000'000;  // 2024-05-01T08:30:00Z

TEST(IndexTime, FormatsWithTheFewestFractionDigitsThatHoldTheValue) {
  struct Case {
    std::int64_t ns;
    std::string text;
  };
  // Fraction digits come in groups of three: 120 ms gives .120, 1000 ns gives .000001 and 100 ns
  // needs all nine. One nanosecond before 1970 borrows from the seconds and becomes
  // 23:59:59.999999999.
  std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {kMay1At0830, "2024-05-01T08:30:00+00:00"},
      {kMay1At0830 + 120'000'000, "2024-05-01T08:30:00.120+00:00"},
      {kMay1At0830 + 1'000, "2024-05-01T08:30:00.000001+00:00"},
      {kMay1At0830 + 1'234'567, "2024-05-01T08:30:00.001234567+00:00"},
      {kMay1At0830 + 100, "2024-05-01T08:30:00.000000100+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_index_time(at(c.ns)), c.text);
    auto back = parse_index_time(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, at(c.ns)) << c.text;
  }
  EXPECT_EQ(at(kMay1At0830 + 5'000'000).to_rfc3339(), "2024-05-01T08:30:00.005Z") << "the records' form";
}

TEST(IndexTime, ParsesAnyRfc3339FormIntoUtc) {
  struct Case {
    std::string text;
    std::int64_t ns;
  };
  // The offset is subtracted to reach UTC: 10:30 at +02:00 and 08:00 at -00:30 are both 08:30.
  // Digits after the ninth change nothing, and second 60 rolls over into the next minute.
  std::vector<Case> cases = {
      {"2024-05-01T10:30:00+02:00", kMay1At0830},
      {"2024-05-01T08:00:00-00:30", kMay1At0830},
      {"2024-05-01t08:30:00z", kMay1At0830},
      {"2024-05-01 08:30:00Z", kMay1At0830},
      {"2024-05-01T08:30:00.5Z", kMay1At0830 + 500'000'000},
      {"2024-05-01T08:30:00.1234567891234Z", kMay1At0830 + 123'456'789},
      {"2024-05-01T08:29:60Z", kMay1At0830},
  };
  for (const auto& c : cases) {
    auto t = parse_index_time(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(*t, at(c.ns)) << c.text;
  }
}

TEST(IndexTime, RefusesTextThatIsNotRfc3339) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions count from 1: in the +0200 row the sign is character 20 and the colon is missed at
  // 23.
  std::vector<Case> cases = {
      {"", "expected a four-digit year but the text ends"},
      {"yesterday", "expected a four-digit year at position 1"},
      {"2024-05-01", "expected 'T' between the date and the time but the text ends"},
      {"2024-05-01T08:30:00", "expected 'Z' or a numeric offset but the text ends"},
      {"2024-05-01T08:30:00+0200", "expected ':' in the offset at position 23"},
      {"2024-05-01T08:30:00Z!", "unexpected text after the offset at position 21"},
      {"2024-05-01T08:30:00.Z", "expected fraction digits after '.' at position 21"},
      {"2024-13-01T08:30:00Z", "month 13 is out of range"},
      {"2023-02-29T08:30:00Z", "day 29 does not exist in that month"},
      {"2024-05-01T24:00:00Z", "time of day out of range"},
      {"2300-01-01T00:00:00Z", "date-time outside the representable range"},
  };
  for (const auto& c : cases) {
    auto t = parse_index_time(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vm
