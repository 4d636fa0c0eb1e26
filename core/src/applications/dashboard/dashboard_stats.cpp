/*
 * Fetches the dashboard totals with one service call, logs four of them and returns the reply
 * whole, or the converted error.
 */
#include "applications/dashboard/dashboard_stats.h"

#include <string>

#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kDashboardStatsLog = "vaultmere_core::applications::dashboard::application";

}  // namespace

StorageResult<api::GetDashboardStatsResponse> get_dashboard_stats_core(const CoreServices& services) {
  auto stats = services.dashboard_api.stats();
  if (!stats) return std::unexpected(storage_error_from_api(stats.error()));
  // The figures are turned into text before the reply is moved out below; a failed fetch has
  // returned by now and logs nothing.
  log::debug(kDashboardStatsLog, "Dashboard stats fetched",
             {{"files_protected", std::to_string(stats->total_files_protected)},
              {"uploaded_bytes", std::to_string(stats->total_uploaded_bytes)},
              {"backup_jobs", std::to_string(stats->total_backup_jobs)},
              {"restore_jobs", std::to_string(stats->total_restore_jobs)}});
  return std::move(*stats);
}

}  // namespace vm
