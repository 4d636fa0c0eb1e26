/*
 * Checks that the dashboard client fetches its totals with a bodiless GET and drops reply keys it
 * does not know.
 */
#include "adapters/api/http_dashboard_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

// 5368709120 exceeds 32 bits, so narrower byte counters would fail.
const std::string kStats =
    R"({"total_files_protected":1200,"total_original_bytes":5368709120,"total_uploaded_bytes":2147483648,)"
    R"("total_deduplicated_bytes":1073741824,"active_backup_configs":3,"total_backup_jobs":41,"total_restore_jobs":2})";

TEST(HttpDashboardApi, StatsIsAGetWithoutBodyAndIgnoresUnknownKeys) {
  test::AreaService s;
  HttpDashboardApi dashboard(s.connection());
  auto stats = [&] { return test::outcome(dashboard.stats()); };
  // substr strips the outer braces from kStats, so unknown keys can be put before and after its
  // fields; the expected result is plain kStats.
  test::run_operation_table(
      s, {
             {"stats", stats, "GET", "/api/dashboard/stats", std::nullopt, kStats},
             {"stats with keys of a newer service", stats, "GET", "/api/dashboard/stats", std::nullopt,
              R"({"trend":{"week":[1,2]},)" + kStats.substr(1, kStats.size() - 2) + R"(,"plan":"pro"})", false, kStats},
         });
}

}  // namespace
}  // namespace vm
