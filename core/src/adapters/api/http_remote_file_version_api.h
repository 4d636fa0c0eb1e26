#pragma once
// The area client of api/remote_file_version/: the catalogue of file versions and the bin.
// Every call is a POST; update_status and the three bin moves answer without content.
#include "adapters/api/area_client.h"
#include "api_types/remote_file_version.h"

namespace vm {

class HttpRemoteFileVersionApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  ApiResult<api::CreateFileVersionResponse> create(const api::CreateFileVersionRequest& request) const;
  ApiResult<void> update_status(const api::UpdateFileVersionStatusRequest& request) const;
  ApiResult<api::ListBackedUpFilesResponse> list_backed_up_files(const api::ListBackedUpFilesRequest& request) const;
  ApiResult<void> move_to_bin(const Uuid& version_id) const;
  // Every version of one file (by its name's blind index) of one configuration.
  ApiResult<void> move_all_to_bin(const api::MoveAllToBinRequest& request) const;
  ApiResult<void> restore_from_bin(const Uuid& version_id) const;
  ApiResult<api::ListBinVersionsResponse> list_bin(const Uuid& backup_config_id) const;
};

}  // namespace vm
