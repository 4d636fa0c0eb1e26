#pragma once
// The area client of api/backup_job/: a backup run opens its job (create), opens and closes
// one record per file (create_file, complete_file), closes the job (complete) and may log
// the local files its clean-up removed (cleanup_log). complete_file, complete and
// cleanup_log answer without content; latest is the one GET; latest and abandon_stale send
// no body.
#include "adapters/api/area_client.h"
#include "api_types/backup_job.h"

namespace vm {

class HttpBackupJobApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  ApiResult<api::CreateBackupJobResponse> create(const api::CreateBackupJobRequest& request) const;
  ApiResult<api::CreateBackupJobFileResponse> create_file(const api::CreateBackupJobFileRequest& request) const;
  ApiResult<void> complete_file(const api::CompleteBackupJobFileRequest& request) const;
  ApiResult<void> complete(const api::CompleteBackupJobRequest& request) const;
  ApiResult<api::ListBackupJobsResponse> list(const api::ListBackupJobsRequest& request) const;
  ApiResult<api::GetBackupJobDetailResponse> detail(const api::GetBackupJobDetailRequest& request) const;
  ApiResult<api::GetLatestBackupJobResponse> latest() const;
  ApiResult<api::GetResumableBackupJobResponse> resumable(const api::GetResumableBackupJobRequest& request) const;
  ApiResult<void> cleanup_log(const api::CleanupLogRequest& request) const;
  ApiResult<api::AbandonStaleJobsResponse> abandon_stale() const;
};

}  // namespace vm
