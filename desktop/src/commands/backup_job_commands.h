#pragma once
// The window's commands of backup jobs: starting a backup (its progress follows as
// "backup-progress" events), the job reports (a detail's file names decrypted), the clean-up
// of stale jobs, and the dashboard's totals.
#include <string_view>

#include "api_types/backup_job.h"
#include "api_types/dashboard.h"
#include "api_types/job_requests.h"
#include "commands/command_table.h"

namespace vm::desktop {

inline constexpr std::string_view kConfigSwitchedOffText = "This backup configuration is switched off.";

// Asks the service whether the configuration is still switched on (validation
// kConfigSwitchedOffText when not), then answers null as soon as the job and its forwarder
// run; everything after that, a refused second job of the same configuration included,
// reaches the window as progress records. The job ends with the session.
CommandResult<void> start_backup_command(const App& app, api::StartBackupRequest request);
CommandResult<api::ListBackupJobsResponse> list_backup_jobs(const App& app, api::ListBackupJobsRequest request);
// Asks the service before it looks at the keys.
CommandResult<api::DecryptedBackupJobDetailResponse> get_backup_job_detail(const App& app,
                                                                           api::GetBackupJobDetailRequest request);
CommandResult<api::GetLatestBackupJobResponse> get_latest_backup_job(const App& app);
CommandResult<api::GetResumableBackupJobResponse> get_resumable_job_for_config(
    const App& app, api::GetResumableBackupJobRequest request);
CommandResult<api::AbandonStaleJobsResponse> abandon_stale_backup_jobs(const App& app);
CommandResult<api::GetDashboardStatsResponse> get_dashboard_stats(const App& app);

void register_backup_job_commands(CommandTable& table);

}  // namespace vm::desktop
