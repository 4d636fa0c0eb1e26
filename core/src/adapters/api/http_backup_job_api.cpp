/*
 * Maps the operations on backup jobs and their files to endpoints under api/backup_job/. Calls
 * with a result name the reply type to decode; those that only report success go through
 * post_no_content and return ApiResult<void>. Nothing is remembered between calls, so the order of
 * creating and completing jobs and files is up to the caller.
 */
#include "adapters/api/http_backup_job_api.h"

namespace vm {

ApiResult<api::CreateBackupJobResponse> HttpBackupJobApi::create(const api::CreateBackupJobRequest& request) const {
  return post<api::CreateBackupJobResponse>("api/backup_job/create", request);
}

ApiResult<api::CreateBackupJobFileResponse> HttpBackupJobApi::create_file(
    const api::CreateBackupJobFileRequest& request) const {
  return post<api::CreateBackupJobFileResponse>("api/backup_job/file/create", request);
}

// Success carries no value, so the result has to be checked to notice a completion that did not go
// through.
ApiResult<void> HttpBackupJobApi::complete_file(const api::CompleteBackupJobFileRequest& request) const {
  return post_no_content("api/backup_job/file/complete", request);
}

ApiResult<void> HttpBackupJobApi::complete(const api::CompleteBackupJobRequest& request) const {
  return post_no_content("api/backup_job/complete", request);
}

ApiResult<api::ListBackupJobsResponse> HttpBackupJobApi::list(const api::ListBackupJobsRequest& request) const {
  return post<api::ListBackupJobsResponse>("api/backup_job/list", request);
}

ApiResult<api::GetBackupJobDetailResponse> HttpBackupJobApi::detail(
    const api::GetBackupJobDetailRequest& request) const {
  return post<api::GetBackupJobDetailResponse>("api/backup_job/detail", request);
}

ApiResult<api::GetLatestBackupJobResponse> HttpBackupJobApi::latest() const {
  // Needs no AreaClient:: prefix, as this class has no get of its own to hide the inherited one.
  return get<api::GetLatestBackupJobResponse>("api/backup_job/latest");
}

ApiResult<api::GetResumableBackupJobResponse> HttpBackupJobApi::resumable(
    const api::GetResumableBackupJobRequest& request) const {
  return post<api::GetResumableBackupJobResponse>("api/backup_job/resumable", request);
}

ApiResult<void> HttpBackupJobApi::cleanup_log(const api::CleanupLogRequest& request) const {
  return post_no_content("api/backup_job/cleanup/log", request);
}

// Takes no request, so a caller cannot narrow down which jobs are meant.
ApiResult<api::AbandonStaleJobsResponse> HttpBackupJobApi::abandon_stale() const {
  return post_empty<api::AbandonStaleJobsResponse>("api/backup_job/abandon_stale");
}

}  // namespace vm
