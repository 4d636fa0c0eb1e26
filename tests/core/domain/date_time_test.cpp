/*
 * Checks that a seconds-and-nanoseconds file time converts to a DateTime within the supported
 * range and yields nothing beyond either end.
 */
#include "domain/date_time.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(DateTime, FileTimesOutsideTheRangeAreRefused) {
  EXPECT_EQ(*date_time_from_timespec(1, 5), DateTime::from_unix(1, 5));
  EXPECT_FALSE(date_time_from_timespec(10'413'792'000LL, 0));  // 2300-01-01
  EXPECT_FALSE(date_time_from_timespec(-10'000'000'000LL, 0));
}

}  // namespace
}  // namespace vm
