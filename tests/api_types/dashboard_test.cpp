// Dashboard statistics.
#include "api_types/dashboard.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

TEST(Records, DashboardRecords) {
  // Seven different values tie each number to its key, and the -1 shows that the totals are
  // signed.
  golden(GetDashboardStatsResponse{0, 1, 2, 3, 4, 5, -1},
         R"({"total_files_protected":0,"total_original_bytes":1,"total_uploaded_bytes":2,"total_deduplicated_bytes":3,)"
         R"("active_backup_configs":4,"total_backup_jobs":5,"total_restore_jobs":-1})");
  // No statistic has a default, so even one missing value is refused. 9223372036854775808 is one
  // above the i64 maximum and must fail rather than wrap to a negative number.
  examples({
      {as<GetDashboardStatsResponse>(), "{}", "missing field `total_files_protected`"},
      {as<GetDashboardStatsResponse>(), "[0,0,0,0,0,0]",
       "invalid length 6, expected struct GetDashboardStatsResponse with 7 elements"},
      {as<GetDashboardStatsResponse>(), "[0,0,0,0,0,0,9223372036854775808]",
       "invalid value: integer `9223372036854775808`, expected i64"},
  });
}

}  // namespace
}  // namespace vm::api
