/*
 * Carries seven signed 64-bit totals as one flat record and ties each to a JSON key spelled like
 * its member.
 */
#pragma once
// The account's totals shown on the dashboard ("api/dashboard/stats").
#include <cstdint>

#include "api_types/json/json.h"

namespace vm::api {

struct GetDashboardStatsResponse {
  // Totals start at zero, so a default-constructed record equals one whose counts are all zero.
  std::int64_t total_files_protected = 0;
  std::int64_t total_original_bytes = 0;
  std::int64_t total_uploaded_bytes = 0;
  std::int64_t total_deduplicated_bytes = 0;
  std::int64_t active_backup_configs = 0;
  std::int64_t total_backup_jobs = 0;
  std::int64_t total_restore_jobs = 0;
  bool operator==(const GetDashboardStatsResponse&) const = default;
};
// The quoted keys are the wire names, separate from the member names: a member can be renamed
// without changing the JSON, and a new total needs an entry here too.
VM_JSON_RECORD(GetDashboardStatsResponse, field("total_files_protected", &Self::total_files_protected),
               field("total_original_bytes", &Self::total_original_bytes),
               field("total_uploaded_bytes", &Self::total_uploaded_bytes),
               field("total_deduplicated_bytes", &Self::total_deduplicated_bytes),
               field("active_backup_configs", &Self::active_backup_configs),
               field("total_backup_jobs", &Self::total_backup_jobs),
               field("total_restore_jobs", &Self::total_restore_jobs))

// Compiled once, in dashboard.cpp.
#define VM_API_DASHBOARD_CODECS GetDashboardStatsResponse
VM_JSON_COMPILED(VM_API_DASHBOARD_CODECS)

}  // namespace vm::api
