/*
 * Each call sends one POST through the helpers inherited from AreaClient and hands their result
 * back unchanged, so errors reach the caller as they came.
 */
#include "adapters/api/http_chunk_api.h"

namespace vm {

ApiResult<api::CreateChunkResponse> HttpChunkApi::create(const api::CreateChunkRequest& request) const {
  return post<api::CreateChunkResponse>("api/chunk/create", request);
}

// The bare id becomes the one named field of a request record.
ApiResult<api::GetFileVersionChunksResponse> HttpChunkApi::version_chunks(const Uuid& version_id) const {
  return post<api::GetFileVersionChunksResponse>("api/chunk/version-chunks",
                                                 api::GetFileVersionChunksRequest{.version_id = version_id});
}

ApiResult<void> HttpChunkApi::update_storage_meta(const api::UpdateChunkStorageMetaRequest& request) const {
  return post_no_content("api/chunk/update-storage-meta", request);
}

}  // namespace vm
