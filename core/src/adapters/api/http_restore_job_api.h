#pragma once
// The area client of api/restore_job/: a restore run opens its job (create), opens and
// closes one record per file version (create_file, complete_file), and closes the job
// (complete); the last two answer without content. latest is the one GET and the one call
// without a body.
#include "adapters/api/area_client.h"
#include "api_types/restore_job.h"

namespace vm {

class HttpRestoreJobApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  ApiResult<api::CreateRestoreJobResponse> create(const api::CreateRestoreJobRequest& request) const;
  ApiResult<api::CreateRestoreJobFileResponse> create_file(const api::CreateRestoreJobFileRequest& request) const;
  ApiResult<void> complete_file(const api::CompleteRestoreJobFileRequest& request) const;
  ApiResult<void> complete(const api::CompleteRestoreJobRequest& request) const;
  ApiResult<api::ListRestoreJobsResponse> list(const api::ListRestoreJobsRequest& request) const;
  ApiResult<api::GetRestoreJobDetailResponse> detail(const api::GetRestoreJobDetailRequest& request) const;
  ApiResult<api::GetLatestRestoreJobResponse> latest() const;
};

}  // namespace vm
