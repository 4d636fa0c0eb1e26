/*
 * Starts restores and answers the restore reports. A start copies the data key, registers the job
 * with the running jobs, hands key, selections and hooks to `start_restore_job`, and leaves a pool
 * task to forward the progress, so the call returns without waiting for the restore. The reports
 * ask the restore job API and turn its errors into command errors; the detail is also decrypted
 * with the metadata key.
 */
#include "commands/restore_commands.h"

#include <vector>

#include "applications/restore/restore_job.h"
#include "commands/jobs/job_storages.h"
#include "commands/jobs/progress_forwarders.h"
#include "commands/jobs/restore_ledger.h"
#include "commands/plumbing/key_guards.h"
#include "domain/record_encryption.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kRestoreCommandsLog = "desktop_lib::commands";

}  // namespace

CommandResult<void> start_restore_command(const App& app, api::StartRestoreRequest request) {
  std::string config_id = request.config_id.to_string();
  log::Span span("start_restore_command", {{"config_id", config_id}});
  log::info(kRestoreCommandsLog, "Starting restore for config: " + config_id);
  // Checked before `begin_restore`, so a locked key ends the call without a job having been
  // registered.
  auto dek = require_dek(app);
  if (!dek) return std::unexpected(std::move(dek.error()));

  std::vector<RestoreFileSelection> selections;
  selections.reserve(request.file_selections.size());
  for (auto& s : request.file_selections)
    selections.push_back({std::move(s.file_path), s.version_id, s.size, s.version, s.file_updated_at});
  // The hooks take their stop token from `job` here, before `job` itself is moved into the
  // forwarding task below.
  auto job = app.state.jobs->begin_restore(request.config_id);
  // The job's id stays in the data folder while the service holds it open, so that a
  // program killed meanwhile ends it at its next sign-in.
  RestoreJobHooks hooks{.stop = job.stop_token(),
                        .opened =
                            [shell = app.shell, user = app.state.user_id->get()](const Uuid& job_id) {
                              // `user` was read when the restore was started, so a change of
                              // account before the job opens does not alter whom it is noted
                              // under. With nobody signed in, nothing is noted.
                              if (user) restore_job_opened(shell, job_id, *user);
                            },
                        .closed = [shell = app.shell](const Uuid& job_id) { restore_job_closed(shell, job_id); }};
  auto progress = start_restore_job(*app.state.services, std::move(*dek), request.config_id, std::move(selections),
                                    std::move(request.destination), request.overwrite_behavior,
                                    job_storage_factory(app), std::move(hooks));
  // The task may run on after this call has returned, so it owns the progress and the job and
  // holds a copy of the shell, not a reference to `app`.
  app.shell.pool->spawn([shell = app.shell, progress = std::move(progress), job = std::move(job)]() mutable {
    forward_session_restore(shell, std::move(progress), std::move(job));
  });
  return {};
}

CommandResult<api::ListRestoreJobsResponse> list_restore_jobs(const App& app, api::ListRestoreJobsRequest request) {
  auto jobs = app.state.services->restore_job_api.list(request);
  if (!jobs) return std::unexpected(command_error_from_api(jobs.error()));
  return std::move(*jobs);
}

CommandResult<api::GetLatestRestoreJobResponse> get_latest_restore_job(const App& app) {
  auto latest = app.state.services->restore_job_api.latest();
  if (!latest) return std::unexpected(command_error_from_api(latest.error()));
  return std::move(*latest);
}

CommandResult<api::DecryptedRestoreJobDetailResponse> get_restore_job_detail(const App& app,
                                                                             api::GetRestoreJobDetailRequest request) {
  auto detail = app.state.services->restore_job_api.detail(request);
  if (!detail) return std::unexpected(command_error_from_api(detail.error()));
  // Reached only once the service has answered, so a failed request is reported as such even while
  // the keys are locked.
  auto keys = require_derived_keys(app, kKeysLockedShortText);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // One failure to decrypt refuses the whole detail; no partly decrypted job is returned.
  auto job = decrypt_restore_job_detail(std::move(detail->job), keys->metadata_key);
  if (!job) return std::unexpected(command_error_from_core(job.error()));
  return api::DecryptedRestoreJobDetailResponse{std::move(*job)};
}

void register_restore_commands(CommandTable& table) {
  table.add("start_restore_command", start_restore_command, arg<api::StartRestoreRequest>("request"));
  table.add("list_restore_jobs", list_restore_jobs, arg<api::ListRestoreJobsRequest>("request"));
  table.add("get_restore_job_detail", get_restore_job_detail, arg<api::GetRestoreJobDetailRequest>("request"));
  table.add("get_latest_restore_job", get_latest_restore_job);
}

}  // namespace vm::desktop
