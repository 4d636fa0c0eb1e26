/*
 * Maps the calls on file versions and the bin to POSTs, one for each call. Where a single id is
 * enough the method builds the request record itself; the others take the caller's record as it
 * is.
 */
#include "adapters/api/http_remote_file_version_api.h"

namespace vm {

ApiResult<api::CreateFileVersionResponse> HttpRemoteFileVersionApi::create(
    const api::CreateFileVersionRequest& request) const {
  return post<api::CreateFileVersionResponse>("api/remote_file_version/create", request);
}

ApiResult<void> HttpRemoteFileVersionApi::update_status(const api::UpdateFileVersionStatusRequest& request) const {
  return post_no_content("api/remote_file_version/update_status", request);
}

ApiResult<api::ListBackedUpFilesResponse> HttpRemoteFileVersionApi::list_backed_up_files(
    const api::ListBackedUpFilesRequest& request) const {
  return post<api::ListBackedUpFilesResponse>("api/remote_file_version/list_backed_up_files", request);
}

// Sends the same record type as restore_from_bin, so the path alone decides the direction of the
// move.
ApiResult<void> HttpRemoteFileVersionApi::move_to_bin(const Uuid& version_id) const {
  return post_no_content("api/remote_file_version/move_to_bin", api::FileVersionIdRequest{.version_id = version_id});
}

ApiResult<void> HttpRemoteFileVersionApi::move_all_to_bin(const api::MoveAllToBinRequest& request) const {
  return post_no_content("api/remote_file_version/move_all_to_bin", request);
}

ApiResult<void> HttpRemoteFileVersionApi::restore_from_bin(const Uuid& version_id) const {
  return post_no_content("api/remote_file_version/restore_from_bin",
                         api::FileVersionIdRequest{.version_id = version_id});
}

// Takes the id of a backup configuration, not of a version; both are Uuid, so the compiler does
// not catch a mix-up.
ApiResult<api::ListBinVersionsResponse> HttpRemoteFileVersionApi::list_bin(const Uuid& backup_config_id) const {
  return post<api::ListBinVersionsResponse>("api/remote_file_version/list_bin",
                                            api::ListBinVersionsRequest{.backup_config_id = backup_config_id});
}

}  // namespace vm
