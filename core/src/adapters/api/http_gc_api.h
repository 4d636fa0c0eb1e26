#pragma once
// The area client of api/gc/: a collection run (the service deletes versions past the bin's
// retention and reports the chunks no version references), the confirmation of the chunk
// objects deleted from the storages, past runs, and the bin retention. Every call is a POST;
// collect sends the empty object "{}", retention_settings no body at all, and
// update_retention_settings answers without content.
#include <cstdint>
#include <optional>

#include "adapters/api/area_client.h"
#include "api_types/gc.h"

namespace vm {

class HttpGcApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  ApiResult<api::GcCollectResponse> collect() const;
  ApiResult<api::ConfirmChunkDeletionsResponse> confirm_chunk_deletions(
      const api::ConfirmChunkDeletionsRequest& request) const;
  // Without a limit "limit" is sent as null.
  ApiResult<api::ListGcRunsResponse> list_runs(std::optional<std::int32_t> limit) const;
  ApiResult<api::GcRunDetailResponse> run_detail(const Uuid& gc_run_id) const;
  ApiResult<api::GetRetentionSettingsResponse> retention_settings() const;
  ApiResult<void> update_retention_settings(std::int32_t bin_retention_days) const;
};

}  // namespace vm
