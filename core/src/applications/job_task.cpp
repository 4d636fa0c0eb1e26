/*
 * Reports a failed job in a fixed order: log line, storage status where the sign-in expired, then
 * the failure text through the caller's callback. Neither a refused status update nor a refused
 * record changes what the caller gets back.
 */
#include "applications/job_task.h"

#include "log/log.h"

namespace vm {

void report_job_failure(const JobFailureLog& lines, const Uuid& config_id, const StorageError& error,
                        const HttpRemoteStorageApi& storages,
                        const std::function<bool(std::string reason)>& send_failed) {
  log::error(lines.target, lines.failed, {{"config_id", config_id.to_string()}, {"error", error.to_string()}});
  if (error.kind() == StorageError::Kind::AuthTokenExpired) {
    auto marked =
        storages.update_status({.id = error.storage_id(), .status = api::RemoteStorageStatus::AuthTokenExpired});
    // Only logged, so the job's own failure still goes out below.
    if (!marked)
      log::error(lines.target, "Failed to mark storage as AuthTokenExpired",
                 {{"storage_id", error.storage_id().to_string()}, {"error", marked.error().to_string()}});
  }
  if (!send_failed(error.to_string()))
    log::error(lines.target, lines.channel_closed, {{"config_id", config_id.to_string()}});
}

}  // namespace vm
