#pragma once
// The area client of api/remote_storage/: the user's storages, their configuration only ever
// encrypted under the data-encryption key. Every call is a POST (list without a body), and
// every reply a record; a {"success": false} reply is a successful call.
#include "adapters/api/area_client.h"
#include "api_types/remote_storage.h"

namespace vm {

class HttpRemoteStorageApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  ApiResult<api::CreateRemoteStorageResponse> create(const api::CreateRemoteStorageRequest& request) const;
  ApiResult<api::GetRemoteStorageResponse> get(const Uuid& storage_id) const;
  ApiResult<api::ListRemoteStoragesResponse> list() const;
  ApiResult<api::UpdateRemoteStorageStatusResponse> update_status(
      const api::UpdateRemoteStorageStatusRequest& request) const;
  ApiResult<api::ReauthRemoteStorageResponse> reauth(const api::ReauthRemoteStorageRequest& request) const;
};

}  // namespace vm
