// Restore jobs and their files.
#include "api_types/restore_job.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// Fixes the JSON of restore jobs, from the requests that create and complete them to the summaries
// and details that report them. Requests use an enum for the overwrite behaviour, while the
// reporting records carry it as free text, as they do status and destination type. Job details
// come in two shapes that share every job field and differ only in their file entries, encrypted
// or decrypted; one common text prefix checks both. The last table covers optional, repeated and
// wrongly typed fields on input.
TEST(Records, RestoreJobRecords) {
  golden(ListRestoreJobsRequest{0, 50}, R"({"page":0,"page_size":50})");
  // Restoring to the original path needs neither a storage nor a prefix, yet both keys are written
  // as null instead of being dropped.
  golden(CreateRestoreJobRequest{kA, OverwriteBehavior::SkipIfExists, std::string(restore_destination::kOriginalPath),
                                 std::nullopt, std::nullopt, kT},
         "{\"backup_config_id\":" A_JSON
         ",\"overwrite_behavior\":\"SkipIfExists\",\"destination_type\":\"original_path\","
         "\"destination_storage_id\":null,\"destination_prefix\":null,\"started_at\":" T_JSON "}");
  // The prefix is the constant followed directly by the id text. The constant must therefore end
  // in its own slash, as the expected result shows: vaultmere-restored/ and then the id.
  golden(CreateRestoreJobRequest{kA, OverwriteBehavior::KeepBoth, std::string(restore_destination::kConfiguredStorage),
                                 kB, std::string(restore_destination::kStoragePrefix) + kA.to_string(), kT},
         "{\"backup_config_id\":" A_JSON
         ",\"overwrite_behavior\":\"KeepBoth\",\"destination_type\":\"configured_storage\","
         "\"destination_storage_id\":" B_JSON
         ",\"destination_prefix\":\"vaultmere-restored/0190f0c2-7a3b-7c4d-8e5f-0123456789ab\","
         "\"started_at\":" T_JSON "}");
  golden(CreateRestoreJobFileRequest{kA, kB, {1}, {2}, {3}, 5},
         "{\"job_id\":" A_JSON ",\"remote_file_version_id\":" B_JSON
         ",\"encrypted_name\":[1],\"name_nonce\":[2],\"blind_index\":[3],"
         "\"original_size\":5}");
  // A skipped file is completed with zero bytes and zero chunks, and still reports its destination
  // path. Having no error message gives null, which sets it apart from a failure.
  golden(CompleteRestoreJobFileRequest{kA, 0, 0, std::string(restore_status::kSkipped), "/home/a.txt", std::nullopt},
         "{\"id\":" A_JSON
         ",\"restored_size\":0,\"total_chunks\":0,\"status\":\"skipped\",\"destination_path\":\"/home/a.txt\","
         "\"error_message\":null}");
  golden(CompleteRestoreJobRequest{kA, std::string(restore_status::kFailed), "missing chunks"},
         "{\"id\":" A_JSON ",\"status\":\"failed\",\"error_message\":\"missing chunks\"}");
  golden(GetRestoreJobDetailRequest{kA}, "{\"id\":" A_JSON "}");
  golden(CreateRestoreJobResponse{kA}, "{\"id\":" A_JSON "}");
  golden(CreateRestoreJobFileResponse{kA}, "{\"id\":" A_JSON "}");

  // The behaviour here is keep_both, whereas the enum in the create request is written as
  // KeepBoth. The summary passes its text through unchanged, so readers cannot rely on one
  // spelling.
  RestoreJobSummary job{kA, kB, "keep_both", "custom_path", std::nullopt, "/tmp/x", "completed", 2, 3, 4, kT, kT2};
  std::string job_json =
      "{\"id\":" A_JSON ",\"backup_config_id\":" B_JSON
      ",\"overwrite_behavior\":\"keep_both\","
      "\"destination_type\":\"custom_path\",\"destination_storage_id\":null,\"destination_prefix\":\"/tmp/x\","
      "\"status\":\"completed\",\"total_files\":2,\"original_bytes\":3,\"restored_bytes\":4,\"started_at\":" T_JSON
      ",\"completed_at\":" T2_JSON "}";
  // The total of 7 beside a single job shows that the count is a field of its own and is not
  // derived from the length of the list.
  golden(ListRestoreJobsResponse{{job}, 7}, "{\"jobs\":[" + job_json + "],\"total_count\":7}");
  golden(GetLatestRestoreJobResponse{job}, "{\"job\":" + job_json + "}");

  // Fields not assigned below keep their defaults, and the expected text relies on that: counters
  // and byte totals must start at zero, and the storage, prefix and completion time must start
  // empty.
  RestoreJobDetail detail;
  detail.id = kA;
  detail.backup_config_id = kB;
  detail.overwrite_behavior = "Overwrite";
  detail.destination_type = "download_folder";
  detail.status = "failed";
  detail.error_message = "boom";
  detail.started_at = kT;
  detail.files = {RestoreJobFileSummary{kB, {1}, {2}, {3}, std::nullopt, 5, 0, 1, 0, "failed", "boom"}};
  // Ends right after the files key, so each use must add the list and the closing braces. An error
  // row further down removes the last nine characters, which are exactly the comma, the quoted
  // name files and the colon; files must stay the last key for that to work.
  std::string head =
      "{\"id\":" A_JSON ",\"backup_config_id\":" B_JSON
      ",\"overwrite_behavior\":\"Overwrite\","
      "\"destination_type\":\"download_folder\",\"destination_storage_id\":null,\"destination_prefix\":null,"
      "\"status\":\"failed\",\"total_files\":0,\"total_files_succeeded\":0,\"total_files_failed\":0,"
      "\"original_bytes\":0,\"restored_bytes\":0,\"error_message\":\"boom\",\"started_at\":" T_JSON
      ",\"completed_at\":null,\"files\":";
  golden(
      GetRestoreJobDetailResponse{detail},
      "{\"job\":" + head +
          "[{\"id\":" B_JSON
          ",\"encrypted_name\":[1],\"name_nonce\":[2],\"blind_index\":[3],"
          "\"destination_path\":null,\"original_size\":5,\"restored_size\":0,\"total_chunks\":1,\"chunks_completed\":0,"
          "\"status\":\"failed\",\"error_message\":\"boom\"}]}}");
  // Holds the same job values as the detail above, so that the common prefix fits both.
  DecryptedRestoreJobDetail shown;
  // The cast picks out the base part, so the braced list assigns only the shared job fields and
  // leaves anything the derived type adds untouched. Values go by position: the five zeros are
  // three file counts followed by original and restored bytes, and an inserted field would shift
  // them.
  static_cast<RestoreJobDetailOf<DecryptedRestoreJobFileSummary>&>(shown) = {
      kA,
      kB,
      "Overwrite",
      "download_folder",
      std::nullopt,
      std::nullopt,
      "failed",
      0,
      0,
      0,
      0,
      0,
      "boom",
      kT,
      std::nullopt,
      {DecryptedRestoreJobFileSummary{kB, "a.txt", std::nullopt, 5, 0, 1, 0, "failed", "boom"}}};
  // In each file entry a single readable file_path takes the place of the encrypted name, nonce
  // and blind index; the remaining keys match the encrypted form.
  golden(DecryptedRestoreJobDetailResponse{shown},
         "{\"job\":" + head +
             "[{\"id\":" B_JSON
             ",\"file_path\":\"a.txt\",\"destination_path\":null,\"original_size\":5,"
             "\"restored_size\":0,\"total_chunks\":1,\"chunks_completed\":0,\"status\":\"failed\",\"error_message\":"
             "\"boom\"}]}}");

  // Leaves out destination_path and error_message and the closing brace, so rows can test these
  // optional fields as absent or null, or append a duplicate key.
  std::string file = "{\"id\":" B_JSON
                     ",\"encrypted_name\":[],\"name_nonce\":[],\"blind_index\":[],\"original_size\":1,"
                     "\"restored_size\":1,\"total_chunks\":1,\"chunks_completed\":1,\"status\":\"\"";
  // A latest-job response may hold null, meaning no job, but in array form the element itself must
  // be there, so an empty array fails. Field names are case-sensitive: Status counts as unknown,
  // and the error names backup_config_id, the first field missing. A whole number written as 1.0
  // is still refused for an integer field.
  examples({
      {as<GetLatestRestoreJobResponse>(), "[null]", "ok"},
      {as<GetLatestRestoreJobResponse>(), "[]",
       "invalid length 0, expected struct GetLatestRestoreJobResponse with 1 element"},
      {as<RestoreJobFileSummary>(), file + "}", "ok"},
      {as<RestoreJobFileSummary>(), file + ",\"destination_path\":null,\"error_message\":null}", "ok"},
      {as<RestoreJobFileSummary>(), file + ",\"total_chunks\":2}", "duplicate field `total_chunks`"},
      {as<RestoreJobFileSummary>(), "{\"id\":" B_JSON ",\"name_nonce\":[-1]}",
       "invalid value: integer `-1`, expected u8"},
      {as<RestoreJobFileSummary>(), "{\"id\":" B_JSON ",\"original_size\":1.0}",
       "invalid type: floating point `1.0`, expected i64"},
      {as<RestoreJobDetail>(), head.substr(0, head.size() - 9) + "}", "missing field `files`"},
      {as<RestoreJobDetail>(), head + "null}", "invalid type: null, expected a sequence"},
      {as<RestoreJobSummary>(), "{\"id\":" A_JSON ",\"Status\":\"x\"}", "missing field `backup_config_id`"},
      {as<CreateRestoreJobResponse>(), "{\"id\":" A_JSON ",\"id\":" A_JSON "}", "duplicate field `id`"},
  });
}

}  // namespace
}  // namespace vm::api
