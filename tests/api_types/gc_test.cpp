// Garbage-collection runs.
#include "api_types/gc.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// These cases fix the JSON of garbage-collection requests, runs and their details. Counters at the
// edges of their ranges show the width and sign of each field.
TEST(Records, GarbageCollectionRecords) {
  golden(ConfirmChunkDeletionsRequest{kA, {kB, kA}},
         "{\"gc_run_id\":" A_JSON ",\"chunk_ids\":[" B_JSON "," A_JSON "]}");
  // A negative number of days is written as it stands; the record itself applies no lower limit.
  golden(UpdateRetentionSettingsRequest{-3}, R"({"bin_retention_days":-3})");
  // Without a limit the key is still written, with null, so the request never becomes an empty
  // object.
  golden(ListGcRunsRequest{}, R"({"limit":null})");
  golden(ListGcRunsRequest{20}, R"({"limit":20})");
  golden(GetGcRunDetailRequest{kA}, "{\"gc_run_id\":" A_JSON "}");
  // The run combines a negative count, the largest 32-bit signed count and a missing end time. Its
  // text is reused for the list and detail responses and for one reading case.
  GcRunSummary run{kA, GcRunStatus::Failed, -1, 2147483647, 5, "oops", kT, std::nullopt};
  std::string run_json =
      "{\"id\":" A_JSON
      ",\"status\":\"Failed\",\"versions_deleted\":-1,\"chunks_deleted\":2147483647,"
      "\"storage_freed_bytes\":5,\"error_message\":\"oops\",\"started_at\":" T_JSON ",\"completed_at\":null}";
  golden(ListGcRunsResponse{{run}}, "{\"runs\":[" + run_json + "]}");
  // A run, its versions and its chunks are nested side by side. The version's file size exceeds 32
  // bits, while the version number sits at the 32-bit maximum.
  golden(
      GcRunDetailResponse{
          run, {GcRunVersionInfo{kB, {1}, {2}, 2147483647, 9223372036854775807}}, {GcRunChunkInfo{kB, kA, 0, true}}},
      "{\"run\":" + run_json +
          ",\"versions\":[{\"file_version_id\":" B_JSON
          ",\"encrypted_name\":[1],\"name_nonce\":[2],"
          "\"version\":2147483647,\"size\":9223372036854775807}],\"chunks\":[{\"chunk_id\":" B_JSON
          ",\"storage_id\":" A_JSON ",\"size\":0,\"deleted_from_storage\":true}]}");
  // The third member of the object store metadata is empty and its key is left out altogether,
  // unlike the optional fields above that are written as null. This versions_deleted is unsigned
  // 64-bit, while the run summary's count of that name can be negative.
  golden(
      GcCollectResponse{kA,
                        18446744073709551615ull,
                        {OrphanedChunkInfo{kB, kA, 7, ChunkStorageMeta{ChunkObjectStoreMeta{"k", "h", std::nullopt}}}}},
      "{\"gc_run_id\":" A_JSON ",\"versions_deleted\":18446744073709551615,\"orphaned_chunks\":[{\"chunk_id\":" B_JSON
      ",\"storage_id\":" A_JSON ",\"size\":7,\"storage_meta\":{\"ObjectStore\":{\"key\":\"k\",\"hash\":\"h\"}}}]}");
  golden(ConfirmChunkDeletionsResponse{3, -4}, R"({"chunks_deleted":3,"storage_freed_bytes":-4})");
  golden(GetRetentionSettingsResponse{0}, R"({"bin_retention_days":0})");
  // A status may be a bare name or an object with null, but not one with a payload. An absent
  // error_message is tolerated in a run, so the first field reported missing is started_at. In the
  // short OrphanedChunkInfo array the oversized number 2147483648 is reported before the missing
  // fourth value. Booleans must be real ones, so the string "true" is refused. Keys may come in
  // any order, as the confirmation response with its two fields reversed shows.
  examples({
      {as<GcRunStatus>(), R"({"Completed":null})", "ok"},
      {as<GcRunStatus>(), R"("running")",
       "unknown variant `running`, expected one of `Running`, `Completed`, `Failed`"},
      {as<GcRunStatus>(), R"({"Failed":1})", "invalid type: integer `1`, expected unit"},
      {as<GcRunSummary>(), "[" A_JSON ",\"Running\",0,0,0,null," T_JSON "]",
       "invalid length 7, expected struct GcRunSummary with 8 elements"},
      {as<GcRunSummary>(),
       "{\"id\":" A_JSON
       ",\"status\":\"Running\",\"versions_deleted\":0,\"chunks_deleted\":0,\"storage_freed_bytes\":0}",
       "missing field `started_at`"},
      {as<OrphanedChunkInfo>(), "[" B_JSON "," A_JSON ",2147483648]",
       "invalid value: integer `2147483648`, expected i32"},
      {as<OrphanedChunkInfo>(), "{\"chunk_id\":" B_JSON ",\"storage_id\":" A_JSON ",\"size\":1}",
       "missing field `storage_meta`"},
      {as<GcCollectResponse>(), "{\"gc_run_id\":" A_JSON ",\"versions_deleted\":-1,\"orphaned_chunks\":[]}",
       "invalid value: integer `-1`, expected u64"},
      {as<GcCollectResponse>(), "{\"gc_run_id\":" A_JSON ",\"versions_deleted\":0,\"orphaned_chunks\":null}",
       "invalid type: null, expected a sequence"},
      {as<ConfirmChunkDeletionsResponse>(), R"({"storage_freed_bytes":1,"chunks_deleted":2})", "ok"},
      {as<GcRunDetailResponse>(), "{\"run\":" + run_json + "}", "missing field `versions`"},
      {as<GcRunDetailResponse>(), R"({"run":null})", "invalid type: null, expected struct GcRunSummary"},
      {as<GcRunChunkInfo>(),
       "{\"chunk_id\":" B_JSON ",\"storage_id\":" A_JSON ",\"size\":0,\"deleted_from_storage\":\"true\"}",
       "invalid type: string \"true\", expected a boolean"},
  });
}

}  // namespace
}  // namespace vm::api
