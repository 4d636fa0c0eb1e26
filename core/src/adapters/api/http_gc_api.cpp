/*
 * Forwards the garbage-collection calls to the service, one request for each call. Nothing is
 * carried over between them: the caller keeps what collect reported until it passes its own list
 * to confirm_chunk_deletions.
 */
#include "adapters/api/http_gc_api.h"

namespace vm {
namespace {

// The body of a collection run: an object with nothing in it.
struct EmptyObject {
  bool operator==(const EmptyObject&) const = default;
};
VM_JSON_RECORD(EmptyObject)

}  // namespace

// Goes through post with an empty record, not through post_empty, because a run sends an object as
// its body and post_empty would send none.
ApiResult<api::GcCollectResponse> HttpGcApi::collect() const {
  return post<api::GcCollectResponse>("api/gc/collect", EmptyObject{});
}

ApiResult<api::ConfirmChunkDeletionsResponse> HttpGcApi::confirm_chunk_deletions(
    const api::ConfirmChunkDeletionsRequest& request) const {
  return post<api::ConfirmChunkDeletionsResponse>("api/gc/confirm_chunk_deletions", request);
}

ApiResult<api::ListGcRunsResponse> HttpGcApi::list_runs(std::optional<std::int32_t> limit) const {
  return post<api::ListGcRunsResponse>("api/gc/list_runs", api::ListGcRunsRequest{.limit = limit});
}

ApiResult<api::GcRunDetailResponse> HttpGcApi::run_detail(const Uuid& gc_run_id) const {
  return post<api::GcRunDetailResponse>("api/gc/run_detail", api::GetGcRunDetailRequest{.gc_run_id = gc_run_id});
}

ApiResult<api::GetRetentionSettingsResponse> HttpGcApi::retention_settings() const {
  return post_empty<api::GetRetentionSettingsResponse>("api/gc/retention_settings");
}

// The number of days goes out as given; success carries no value, so the stored setting has to be
// read back with retention_settings.
ApiResult<void> HttpGcApi::update_retention_settings(std::int32_t bin_retention_days) const {
  return post_no_content("api/gc/update_retention_settings",
                         api::UpdateRetentionSettingsRequest{.bin_retention_days = bin_retention_days});
}

}  // namespace vm
