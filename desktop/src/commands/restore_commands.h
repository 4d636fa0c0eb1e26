#pragma once
// The window's commands of restores: starting a restore (its progress follows as
// "restore-progress" events), the restore reports (a detail's file names decrypted), and
// opening a file a restore wrote, wherever it wrote it.
#include <optional>
#include <string>

#include "api_types/job_requests.h"
#include "api_types/restore_job.h"
#include "commands/command_table.h"

namespace vm::desktop {

// Needs only the data-encryption key; answers null as soon as the job and its forwarder
// run, also for an empty selection.
CommandResult<void> start_restore_command(const App& app, api::StartRestoreRequest request);
CommandResult<api::ListRestoreJobsResponse> list_restore_jobs(const App& app, api::ListRestoreJobsRequest request);
CommandResult<api::GetLatestRestoreJobResponse> get_latest_restore_job(const App& app);
// Asks the service before it looks at the keys.
CommandResult<api::DecryptedRestoreJobDetailResponse> get_restore_job_detail(const App& app,
                                                                             api::GetRestoreJobDetailRequest request);

void register_restore_commands(CommandTable& table);

}  // namespace vm::desktop
