/*
 * Starts backups and answers the window's questions about backup jobs. Starting one checks keys,
 * device and configuration in turn, registers the job with the session, launches it, and leaves a
 * forwarder on the command pool to carry its progress to the window. The command itself returns
 * without waiting for the backup. The other handlers are single calls to the service or to an
 * application function; the job detail also decrypts what it received.
 */
#include "commands/backup_job_commands.h"

#include <string>

#include "applications/backup/backup_job.h"
#include "applications/dashboard/dashboard_stats.h"
#include "commands/jobs/job_storages.h"
#include "commands/jobs/progress_forwarders.h"
#include "commands/plumbing/key_guards.h"
#include "domain/record_encryption.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

// The same log target as the account commands use, so a filter on it catches both.
constexpr std::string_view kBackupJobCommandsLog = "desktop_lib::commands";

}  // namespace

CommandResult<void> start_backup_command(const App& app, api::StartBackupRequest request) {
  std::string config_id = request.config_id.to_string();
  log::Span span("start_backup_command", {{"config_id", config_id}});
  log::info(kBackupJobCommandsLog, "Starting backup for config: " + config_id);
  // The key and its sub-keys share one cell, so a key is never seen without them.
  auto keys = require_unlocked_keys(app);
  // The checks run from cheap to costly: the local state for keys and device first, then a request
  // to the service. Each returns before a job is registered, so a refused start leaves nothing to
  // clean up.
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto device_id = require_device_id(app);
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  // Another computer may have switched it off since the window last listed it.
  auto configs = app.state.services->backup_config_api.list_all();
  // A failed listing refuses the start: without an answer the configuration cannot be known to be
  // switched on.
  if (!configs) return std::unexpected(command_error_from_api(configs.error()));
  // Only a configuration that is listed and inactive is refused here. One that is not in the list
  // passes this check and goes on to start_backup_job.
  for (const auto& config : configs->list)
    if (config.config_id == request.config_id && !config.is_active)
      return std::unexpected(CommandError::validation(std::string(kConfigSwitchedOffText)));

  // Registered before the backup starts, so that ending the session can already reach it through
  // its stop token. Registering it later would leave a moment in which a running backup could not
  // be stopped.
  auto job = app.state.jobs->begin_backup(request.config_id);
  // The stop token is taken from job here, before job is moved into the closure below; the order
  // of these two statements matters. The token links the backup to the session: stopping the
  // registered job asks the backup to stop.
  auto progress =
      start_backup_job(*app.state.services, keys->dek, keys->derived_keys, *device_id, request.config_id,
                       BackupOptions{.storage_factory = job_storage_factory(app), .stop = job.stop_token()});
  // The closure owns both the progress and the job, and copies just the shell, as it runs on after
  // this command has returned. It is mutable because it moves them on into the forwarder, which
  // holds the job from then on.
  app.shell.pool->spawn([shell = app.shell, progress = std::move(progress), job = std::move(job)]() mutable {
    forward_session_backup(shell, std::move(progress), std::move(job));
  });
  // Success means that the backup was launched, not that it finished or even got far; later
  // failures arrive as progress records.
  return {};
}

CommandResult<api::ListBackupJobsResponse> list_backup_jobs(const App& app, api::ListBackupJobsRequest request) {
  auto jobs = app.state.services->backup_job_api.list(request);
  if (!jobs) return std::unexpected(command_error_from_api(jobs.error()));
  return std::move(*jobs);
}

CommandResult<api::DecryptedBackupJobDetailResponse> get_backup_job_detail(const App& app,
                                                                           api::GetBackupJobDetailRequest request) {
  // As the service is asked first, a failed request is reported as such even when the encryption
  // is locked; the locked error appears only once a detail has arrived.
  auto detail = app.state.services->backup_job_api.detail(request);
  if (!detail) return std::unexpected(command_error_from_api(detail.error()));
  auto keys = require_derived_keys(app, kKeysLockedShortText);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The encrypted job is moved out of the reply, so detail must not be read after this line. A
  // record that fails to decrypt fails the whole command rather than returning a partial detail.
  auto job = decrypt_backup_job_detail(std::move(detail->job), keys->metadata_key);
  if (!job) return std::unexpected(command_error_from_core(job.error()));
  return api::DecryptedBackupJobDetailResponse{std::move(*job)};
}

CommandResult<api::GetLatestBackupJobResponse> get_latest_backup_job(const App& app) {
  auto latest = app.state.services->backup_job_api.latest();
  if (!latest) return std::unexpected(command_error_from_api(latest.error()));
  return std::move(*latest);
}

CommandResult<api::GetResumableBackupJobResponse> get_resumable_job_for_config(
    const App& app, api::GetResumableBackupJobRequest request) {
  auto resumable = app.state.services->backup_job_api.resumable(request);
  if (!resumable) return std::unexpected(command_error_from_api(resumable.error()));
  return std::move(*resumable);
}

CommandResult<api::AbandonStaleJobsResponse> abandon_stale_backup_jobs(const App& app) {
  auto abandoned = app.state.services->backup_job_api.abandon_stale();
  if (!abandoned) return std::unexpected(command_error_from_api(abandoned.error()));
  // The count comes from the service's reply, so zero is logged as well when nothing was stale.
  log::info(kBackupJobCommandsLog, "Abandoned " + std::to_string(abandoned->count) + " stale backup job(s)");
  return std::move(*abandoned);
}

CommandResult<api::GetDashboardStatsResponse> get_dashboard_stats(const App& app) {
  // Goes through an application function instead of a single client call, hence the core error
  // mapping, unlike the job reports above.
  auto stats = get_dashboard_stats_core(*app.state.services);
  if (!stats) return std::unexpected(command_error_from_core(stats.error()));
  return std::move(*stats);
}

// The handlers for the latest job, the stale jobs and the dashboard take no args; the others take
// one request object under the name "request".
void register_backup_job_commands(CommandTable& table) {
  table.add("start_backup_command", start_backup_command, arg<api::StartBackupRequest>("request"));
  table.add("list_backup_jobs", list_backup_jobs, arg<api::ListBackupJobsRequest>("request"));
  table.add("get_backup_job_detail", get_backup_job_detail, arg<api::GetBackupJobDetailRequest>("request"));
  table.add("get_latest_backup_job", get_latest_backup_job);
  table.add("get_resumable_job_for_config", get_resumable_job_for_config,
            arg<api::GetResumableBackupJobRequest>("request"));
  table.add("abandon_stale_backup_jobs", abandon_stale_backup_jobs);
  table.add("get_dashboard_stats", get_dashboard_stats);
}

}  // namespace vm::desktop
