/*
 * Maps each backup configuration operation to one endpoint under api/backup_config/ and names the
 * type its reply is decoded into. The methods keep no state of their own and hand the outcome of
 * the inherited post or get back unchanged, so failures reach the caller as the error of the
 * ApiResult.
 */
#include "adapters/api/http_backup_config_api.h"

namespace vm {

ApiResult<api::CreateBackupConfigResponse> HttpBackupConfigApi::create(
    const api::CreateBackupConfigRequest& request) const {
  return post<api::CreateBackupConfigResponse>("api/backup_config/create", request);
}

ApiResult<api::GetBackupConfigResponse> HttpBackupConfigApi::get(const api::GetBackupConfigRequest& request) const {
  return post<api::GetBackupConfigResponse>("api/backup_config/get", request);
}

ApiResult<api::ListAllBackupConfigsResponse> HttpBackupConfigApi::list_all() const {
  // The qualification is needed: this class declares its own get, which hides the inherited
  // template of that name.
  return AreaClient::get<api::ListAllBackupConfigsResponse>("api/backup_config/list_all");
}

ApiResult<api::ListBackupConfigWithRemoteStorageResponse> HttpBackupConfigApi::list_config_with_storage(
    const api::ListBackupConfigWithRemoteStorageRequest& request) const {
  return post<api::ListBackupConfigWithRemoteStorageResponse>("api/backup_config/list_config_with_storage", request);
}

ApiResult<api::RenameBackupConfigResponse> HttpBackupConfigApi::rename(
    const api::RenameBackupConfigRequest& request) const {
  return post<api::RenameBackupConfigResponse>("api/backup_config/rename", request);
}

ApiResult<api::ToggleBackupConfigResponse> HttpBackupConfigApi::toggle_active(
    const api::ToggleBackupConfigRequest& request) const {
  // Paths are literal text shared with the service: this one and the two below use hyphens where
  // list_all and list_config_with_storage use underscores, so they can't be derived from the
  // method names.
  return post<api::ToggleBackupConfigResponse>("api/backup_config/toggle-active", request);
}

ApiResult<api::UpdateCleanupTypeResponse> HttpBackupConfigApi::update_cleanup_type(
    const api::UpdateCleanupTypeRequest& request) const {
  return post<api::UpdateCleanupTypeResponse>("api/backup_config/update-cleanup-type", request);
}

ApiResult<api::UpdateExclusionConfigResponse> HttpBackupConfigApi::update_exclusions(
    const api::UpdateExclusionConfigRequest& request) const {
  return post<api::UpdateExclusionConfigResponse>("api/backup_config/update-exclusions", request);
}

}  // namespace vm
