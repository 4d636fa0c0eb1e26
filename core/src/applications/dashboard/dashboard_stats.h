#pragma once
// The dashboard's totals: the account's figures as the service counts them, fetched anew on
// every call and handed on unchanged.
#include "adapters/api/core_services.h"
#include "api_types/dashboard.h"
#include "base/result.h"

namespace vm {

// Logs "Dashboard stats fetched" at Debug (files_protected, uploaded_bytes, backup_jobs,
// restore_jobs). A service failure arrives as its StorageError (storage_error_from_api).
StorageResult<api::GetDashboardStatsResponse> get_dashboard_stats_core(const CoreServices& services);

}  // namespace vm
