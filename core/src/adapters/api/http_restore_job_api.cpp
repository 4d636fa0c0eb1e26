/*
 * Forwards each step of a restore run as its own request. The methods store nothing about a job,
 * so the order of the steps and the ids that link them are the caller's to keep.
 */
#include "adapters/api/http_restore_job_api.h"

namespace vm {

ApiResult<api::CreateRestoreJobResponse> HttpRestoreJobApi::create(const api::CreateRestoreJobRequest& request) const {
  return post<api::CreateRestoreJobResponse>("api/restore_job/create", request);
}

ApiResult<api::CreateRestoreJobFileResponse> HttpRestoreJobApi::create_file(
    const api::CreateRestoreJobFileRequest& request) const {
  return post<api::CreateRestoreJobFileResponse>("api/restore_job/file/create", request);
}

// Calls for one file go below restore_job/file/, calls for the whole job directly below
// restore_job/; this path differs from that of complete by that segment alone.
ApiResult<void> HttpRestoreJobApi::complete_file(const api::CompleteRestoreJobFileRequest& request) const {
  return post_no_content("api/restore_job/file/complete", request);
}

// Sends the request without checking that the files' records were closed first.
ApiResult<void> HttpRestoreJobApi::complete(const api::CompleteRestoreJobRequest& request) const {
  return post_no_content("api/restore_job/complete", request);
}

ApiResult<api::ListRestoreJobsResponse> HttpRestoreJobApi::list(const api::ListRestoreJobsRequest& request) const {
  return post<api::ListRestoreJobsResponse>("api/restore_job/list", request);
}

ApiResult<api::GetRestoreJobDetailResponse> HttpRestoreJobApi::detail(
    const api::GetRestoreJobDetailRequest& request) const {
  return post<api::GetRestoreJobDetailResponse>("api/restore_job/detail", request);
}

ApiResult<api::GetLatestRestoreJobResponse> HttpRestoreJobApi::latest() const {
  return get<api::GetLatestRestoreJobResponse>("api/restore_job/latest");
}

}  // namespace vm
