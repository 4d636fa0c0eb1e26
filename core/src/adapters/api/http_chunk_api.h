#pragma once
// The area client of api/chunk/: registering a stored chunk with the version it belongs to,
// correcting a chunk's storage metadata after a fresh upload (no content in the reply), and
// the chunks of one version for a restore.
#include "adapters/api/area_client.h"
#include "api_types/remote_file_version.h"

namespace vm {

class HttpChunkApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  ApiResult<api::CreateChunkResponse> create(const api::CreateChunkRequest& request) const;
  ApiResult<api::GetFileVersionChunksResponse> version_chunks(const Uuid& version_id) const;
  ApiResult<void> update_storage_meta(const api::UpdateChunkStorageMetaRequest& request) const;
};

}  // namespace vm
