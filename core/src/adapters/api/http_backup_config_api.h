#pragma once
// The area client of api/backup_config/. The source folder and the exclusion configuration
// arrive here already encrypted; list_all is the one GET.
#include "adapters/api/area_client.h"
#include "api_types/backup_config.h"

namespace vm {

class HttpBackupConfigApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  ApiResult<api::CreateBackupConfigResponse> create(const api::CreateBackupConfigRequest& request) const;
  ApiResult<api::GetBackupConfigResponse> get(const api::GetBackupConfigRequest& request) const;
  ApiResult<api::ListAllBackupConfigsResponse> list_all() const;
  ApiResult<api::ListBackupConfigWithRemoteStorageResponse> list_config_with_storage(
      const api::ListBackupConfigWithRemoteStorageRequest& request) const;
  ApiResult<api::RenameBackupConfigResponse> rename(const api::RenameBackupConfigRequest& request) const;
  ApiResult<api::ToggleBackupConfigResponse> toggle_active(const api::ToggleBackupConfigRequest& request) const;
  ApiResult<api::UpdateCleanupTypeResponse> update_cleanup_type(const api::UpdateCleanupTypeRequest& request) const;
  ApiResult<api::UpdateExclusionConfigResponse> update_exclusions(
      const api::UpdateExclusionConfigRequest& request) const;
};

}  // namespace vm
