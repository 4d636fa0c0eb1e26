/*
 * Plain data records for the garbage-collection calls, each followed by the table that ties its
 * JSON keys to its members. A collect reply hands out a run id and a list of chunks; the confirm
 * request carries that run id back with the ids of the chunks that were deleted, and its reply
 * gives the totals. The history and retention records hold values without checks beyond their C++
 * types. The macro list at the end has their codecs compiled once, so a new type needs both its
 * own table and an entry in that list.
 */
#pragma once
// Garbage collection ("api/gc/..."): a collection run with its orphaned chunks, the
// confirmation of deleted chunk objects, the history of runs and the bin retention.
// "api/gc/collect" takes the empty object "{}" as its body.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_types/common.h"
#include "api_types/date_time.h"
#include "api_types/json/json.h"
#include "api_types/remote_file_version.h"
#include "api_types/uuid.h"

namespace vm::api {

struct ConfirmChunkDeletionsRequest {
  Uuid gc_run_id;
  // The defaulted comparison is sensitive to order: the same ids in another sequence make an
  // unequal request.
  std::vector<Uuid> chunk_ids;  // in the order the deletions succeeded; never sent empty
  bool operator==(const ConfirmChunkDeletionsRequest&) const = default;
};
// The quoted keys are the names used in the JSON text. Renaming a member only means changing its
// pointer here, while changing a key changes the format for both sides.
VM_JSON_RECORD(ConfirmChunkDeletionsRequest, field("gc_run_id", &Self::gc_run_id), field("chunk_ids", &Self::chunk_ids))

struct UpdateRetentionSettingsRequest {
  std::int32_t bin_retention_days = 0;
  bool operator==(const UpdateRetentionSettingsRequest&) const = default;
};
VM_JSON_RECORD(UpdateRetentionSettingsRequest, field("bin_retention_days", &Self::bin_retention_days))

struct ListGcRunsRequest {
  // Null or a missing key reads as no limit given, which differs from a limit of 0.
  std::optional<std::int32_t> limit;
  bool operator==(const ListGcRunsRequest&) const = default;
};
VM_JSON_RECORD(ListGcRunsRequest, field("limit", &Self::limit))

struct GetGcRunDetailRequest {
  Uuid gc_run_id;
  bool operator==(const GetGcRunDetailRequest&) const = default;
};
VM_JSON_RECORD(GetGcRunDetailRequest, field("gc_run_id", &Self::gc_run_id))

enum class GcRunStatus { Running, Completed, Failed };
// The strings stand in the order of the enumerators and nothing else here links the two, so keep
// both lists in step when a status is added.
VM_JSON_ENUM(GcRunStatus, "Running", "Completed", "Failed")

struct GcRunSummary {
  Uuid id;
  GcRunStatus status = GcRunStatus::Running;
  // This is an i32, while the collect reply counts versions in a u64: 2147483648 can be read there
  // but is an invalid value here.
  std::int32_t versions_deleted = 0;
  std::int32_t chunks_deleted = 0;
  std::int64_t storage_freed_bytes = 0;
  // Null reads as absent, but an empty string is a present message. The record does not tie this
  // field to the status, so test the optional itself.
  std::optional<std::string> error_message;
  DateTime started_at;
  // Null is accepted here and refused for started_at, whose codec insists on a date-time string.
  std::optional<DateTime> completed_at;
  bool operator==(const GcRunSummary&) const = default;
};
VM_JSON_RECORD(GcRunSummary, field("id", &Self::id), field("status", &Self::status),
               field("versions_deleted", &Self::versions_deleted), field("chunks_deleted", &Self::chunks_deleted),
               field("storage_freed_bytes", &Self::storage_freed_bytes), field("error_message", &Self::error_message),
               field("started_at", &Self::started_at), field("completed_at", &Self::completed_at))

struct GcRunChunkInfo {
  Uuid chunk_id;
  Uuid storage_id;
  std::int32_t size = 0;
  // Set per chunk, so one run can list chunks with either value.
  bool deleted_from_storage = false;
  bool operator==(const GcRunChunkInfo&) const = default;
};
VM_JSON_RECORD(GcRunChunkInfo, field("chunk_id", &Self::chunk_id), field("storage_id", &Self::storage_id),
               field("size", &Self::size), field("deleted_from_storage", &Self::deleted_from_storage))

struct GcRunVersionInfo {
  Uuid file_version_id;
  // The name travels as encrypted bytes next to its nonce; nothing in this record decrypts it, so
  // keep the two together when copying.
  ByteString encrypted_name;
  ByteString name_nonce;
  std::int32_t version = 0;
  std::int64_t size = 0;
  bool operator==(const GcRunVersionInfo&) const = default;
};
VM_JSON_RECORD(GcRunVersionInfo, field("file_version_id", &Self::file_version_id),
               field("encrypted_name", &Self::encrypted_name), field("name_nonce", &Self::name_nonce),
               field("version", &Self::version), field("size", &Self::size))

struct OrphanedChunkInfo {
  Uuid chunk_id;
  Uuid storage_id;
  std::int32_t size = 0;
  // Takes the place of the deleted_from_storage flag in GcRunChunkInfo, whose other three fields
  // are the same.
  ChunkStorageMeta storage_meta;
  bool operator==(const OrphanedChunkInfo&) const = default;
};
VM_JSON_RECORD(OrphanedChunkInfo, field("chunk_id", &Self::chunk_id), field("storage_id", &Self::storage_id),
               field("size", &Self::size), field("storage_meta", &Self::storage_meta))

struct GcCollectResponse {
  Uuid gc_run_id;
  // Unsigned, so a reply with -1 fails to read instead of wrapping to a huge count.
  std::uint64_t versions_deleted = 0;
  std::vector<OrphanedChunkInfo> orphaned_chunks;
  bool operator==(const GcCollectResponse&) const = default;
};
VM_JSON_RECORD(GcCollectResponse, field("gc_run_id", &Self::gc_run_id),
               field("versions_deleted", &Self::versions_deleted), field("orphaned_chunks", &Self::orphaned_chunks))

struct ConfirmChunkDeletionsResponse {
  std::uint64_t chunks_deleted = 0;
  // Signed 64-bit, unlike the i32 size of a single chunk, so a total may pass 2147483647 bytes.
  std::int64_t storage_freed_bytes = 0;
  bool operator==(const ConfirmChunkDeletionsResponse&) const = default;
};
VM_JSON_RECORD(ConfirmChunkDeletionsResponse, field("chunks_deleted", &Self::chunks_deleted),
               field("storage_freed_bytes", &Self::storage_freed_bytes))

struct ListGcRunsResponse {
  std::vector<GcRunSummary> runs;
  bool operator==(const ListGcRunsResponse&) const = default;
};
VM_JSON_RECORD(ListGcRunsResponse, field("runs", &Self::runs))

struct GcRunDetailResponse {
  // Held by value, so GcRunSummary must be defined above this record.
  GcRunSummary run;
  std::vector<GcRunVersionInfo> versions;
  std::vector<GcRunChunkInfo> chunks;
  bool operator==(const GcRunDetailResponse&) const = default;
};
VM_JSON_RECORD(GcRunDetailResponse, field("run", &Self::run), field("versions", &Self::versions),
               field("chunks", &Self::chunks))

struct GetRetentionSettingsResponse {
  std::int32_t bin_retention_days = 0;
  bool operator==(const GetRetentionSettingsResponse&) const = default;
};
VM_JSON_RECORD(GetRetentionSettingsResponse, field("bin_retention_days", &Self::bin_retention_days))

// Compiled once, in gc.cpp.
#define VM_API_GC_CODECS                                                                                               \
  ConfirmChunkDeletionsRequest, UpdateRetentionSettingsRequest, ListGcRunsRequest, GetGcRunDetailRequest, GcRunStatus, \
      GcRunSummary, GcRunChunkInfo, GcRunVersionInfo, OrphanedChunkInfo, GcCollectResponse,                            \
      ConfirmChunkDeletionsResponse, ListGcRunsResponse, GcRunDetailResponse, GetRetentionSettingsResponse
VM_JSON_COMPILED(VM_API_GC_CODECS)

}  // namespace vm::api
