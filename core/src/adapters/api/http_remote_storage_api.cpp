/*
 * Posts each storage call and returns the decoded record as it came. No storage configuration is
 * encrypted or decrypted here: it passes through in the form the caller or the service gave it.
 */
#include "adapters/api/http_remote_storage_api.h"

namespace vm {

ApiResult<api::CreateRemoteStorageResponse> HttpRemoteStorageApi::create(
    const api::CreateRemoteStorageRequest& request) const {
  return post<api::CreateRemoteStorageResponse>("api/remote_storage/create", request);
}

// Hides the inherited get<T>(path) helper inside this class. The request's field is named id, not
// storage_id.
ApiResult<api::GetRemoteStorageResponse> HttpRemoteStorageApi::get(const Uuid& storage_id) const {
  return post<api::GetRemoteStorageResponse>("api/remote_storage/get", api::GetRemoteStorageRequest{.id = storage_id});
}

ApiResult<api::ListRemoteStoragesResponse> HttpRemoteStorageApi::list() const {
  return post_empty<api::ListRemoteStoragesResponse>("api/remote_storage/list");
}

ApiResult<api::UpdateRemoteStorageStatusResponse> HttpRemoteStorageApi::update_status(
    const api::UpdateRemoteStorageStatusRequest& request) const {
  return post<api::UpdateRemoteStorageStatusResponse>("api/remote_storage/update_status", request);
}

ApiResult<api::ReauthRemoteStorageResponse> HttpRemoteStorageApi::reauth(
    const api::ReauthRemoteStorageRequest& request) const {
  return post<api::ReauthRemoteStorageResponse>("api/remote_storage/reauth", request);
}

}  // namespace vm
