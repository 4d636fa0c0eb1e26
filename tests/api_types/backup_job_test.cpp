// Backup jobs and their files.
#include "api_types/backup_job.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// These cases fix the written form of job and job file records, then check which omissions and
// number ranges the readers accept. Expected fragments are shared between cases, so an edit to one
// of them affects several checks.
TEST(Records, BackupJobRecords) {
  golden(ListBackupJobsRequest{1, 20}, R"({"page":1,"page_size":20})");
  golden(CreateBackupJobRequest{kA, kT2}, "{\"backup_config_id\":" A_JSON ",\"started_at\":" T2_JSON "}");
  // An empty encrypted name is written as [] like any other byte field; the differing contents of
  // the three byte fields reveal a swap.
  golden(CreateBackupJobFileRequest{kA, {}, {1}, {2}, 42},
         "{\"job_id\":" A_JSON ",\"encrypted_name\":[],\"name_nonce\":[1],\"blind_index\":[2],\"original_size\":42}");
  golden(CompleteBackupJobFileRequest{kA, 0, 0, 0, 0, "failed", "Network error: x"},
         "{\"id\":" A_JSON
         ",\"uploaded_size\":0,\"deduplicated_size\":0,\"total_chunks\":0,\"deduplicated_chunks\":0,"
         "\"status\":\"failed\",\"error_message\":\"Network error: x\"}");
  // The status travels as a plain string, and the named constants supply its wording. A job
  // without an error still writes the error_message key, with null.
  golden(CompleteBackupJobRequest{kA, std::string(backup_status::kCompleted), std::nullopt},
         "{\"id\":" A_JSON ",\"status\":\"completed\",\"error_message\":null}");
  // failed_files_message puts the count into a fixed sentence, so 2 gives "2 file(s) failed during
  // backup". The wording is part of the expected text.
  golden(CompleteBackupJobRequest{kA, std::string(backup_status::kCompletedWithErrors), failed_files_message(2)},
         "{\"id\":" A_JSON
         ",\"status\":\"completed_with_errors\",\"error_message\":\"2 file(s) failed during backup\"}");
  golden(CleanupLogRequest{kA, {CleanupLogFile{{1}, {2}, {3}, 4}}},
         "{\"job_id\":" A_JSON
         ",\"files\":[{\"encrypted_name\":[1],\"name_nonce\":[2],\"blind_index\":[3],\"size\":4}]}");
  golden(GetBackupJobDetailRequest{kA}, "{\"id\":" A_JSON "}");
  golden(GetResumableBackupJobRequest{kA}, "{\"backup_config_id\":" A_JSON "}");

  // The counters are signed: -1 must keep its sign, and 9223372036854775807, the largest 64-bit
  // signed value, must be written in full without rounding.
  BackupJobSummary job{kA, kB, "running", -1, 9223372036854775807, 0, 0, kT, std::nullopt};
  // This fragment is reused in the list, latest and resumable responses, and again as input for
  // the reading cases.
  std::string job_json = "{\"id\":" A_JSON ",\"backup_config_id\":" B_JSON
                         ",\"status\":\"running\",\"total_files\":-1,"
                         "\"original_bytes\":9223372036854775807,\"uploaded_bytes\":0,\"deduplicated_bytes\":0,"
                         "\"started_at\":" T_JSON ",\"completed_at\":null}";
  golden(ListBackupJobsResponse{{job}, 1}, "{\"jobs\":[" + job_json + "],\"total_count\":1}");
  golden(GetLatestBackupJobResponse{job}, "{\"job\":" + job_json + "}");
  // "job" is nested twice because the response's optional field holds a resumable job, which in
  // turn holds the summary under the same key. The first completed index is empty and must remain
  // as [] to keep its place in the list.
  golden(GetResumableBackupJobResponse{ResumableBackupJob{job, {{}, {1, 2}}}},
         "{\"job\":{\"job\":" + job_json + ",\"completed_blind_indexes\":[[],[1,2]]}}");
  // Having no resumable job is a normal answer, written as an explicit null.
  golden(GetResumableBackupJobResponse{}, R"({"job":null})");
  golden(CreateBackupJobResponse{kA}, "{\"id\":" A_JSON "}");
  golden(CreateBackupJobFileResponse{kB}, "{\"id\":" B_JSON "}");
  // 4294967295 is the largest u32; the reading cases below refuse the next higher number.
  golden(AbandonStaleJobsResponse{4294967295u}, R"({"count":4294967295})");

  // Only some members are assigned. The others show their defaults in the expected text: zero for
  // the counters and null for the error message.
  BackupJobDetail detail;
  detail.id = kA;
  detail.backup_config_id = kB;
  detail.status = "completed";
  detail.total_files = 1;
  detail.total_files_succeeded = 1;
  detail.started_at = kT;
  detail.completed_at = kT2;
  detail.files = {BackupJobFileSummary{kB, {1}, {2}, {3}, 10, 10, 0, 1, 0, "completed", std::nullopt}};
  // The text ends right after the "files" key because the encrypted and decrypted details differ
  // only in their file entries. Each case appends its own array and closing braces.
  std::string head = "{\"id\":" A_JSON ",\"backup_config_id\":" B_JSON
                     ",\"status\":\"completed\",\"total_files\":1,"
                     "\"total_files_succeeded\":1,\"total_files_failed\":0,\"original_bytes\":0,\"uploaded_bytes\":0,"
                     "\"deduplicated_bytes\":0,\"deduplicated_chunks\":0,\"error_message\":null,\"started_at\":" T_JSON
                     ",\"completed_at\":" T2_JSON ",\"files\":";
  golden(GetBackupJobDetailResponse{detail}, "{\"job\":" + head +
                                                 "[{\"id\":" B_JSON
                                                 ",\"encrypted_name\":[1],\"name_nonce\":[2],\"blind_index\":[3],"
                                                 "\"original_size\":10,\"uploaded_size\":10,\"deduplicated_size\":0,"
                                                 "\"total_chunks\":1,\"deduplicated_chunks\":0,"
                                                 "\"status\":\"completed\",\"error_message\":null}]}}");

  DecryptedBackupJobDetail shown;
  // The shared fields live in a base class template, so the braced list is assigned to that base
  // part of the object. The values are positional: after the status come total 1, succeeded 1 and
  // five zeros, then the missing error, the two times and the files.
  static_cast<BackupJobDetailOf<DecryptedBackupJobFileSummary>&>(shown) = {
      detail.id,
      detail.backup_config_id,
      detail.status,
      1,
      1,
      0,
      0,
      0,
      0,
      0,
      std::nullopt,
      kT,
      kT2,
      {DecryptedBackupJobFileSummary{kB, "docs/a.txt", 10, 10, 0, 1, 0, "completed", std::nullopt}}};
  // The file initializer stops at the error message, so the last member, file_path_bytes, keeps
  // its empty default and is written as null.
  golden(DecryptedBackupJobDetailResponse{shown},
         "{\"job\":" + head +
             "[{\"id\":" B_JSON
             ",\"file_path\":\"docs/a.txt\",\"original_size\":10,\"uploaded_size\":10,"
             "\"deduplicated_size\":0,\"total_chunks\":1,\"deduplicated_chunks\":0,\"status\":\"completed\","
             "\"error_message\":null,\"file_path_bytes\":null}]}}");

  // Eight of the nine summary values are given; only completed_at is missing. The array form does
  // not allow even this optional field to be left out, and the later case drops the bracket and
  // appends null to make it valid.
  std::string summary8 = "[" A_JSON "," B_JSON ",\"s\",1,2,3,4," T_JSON "]";
  // A latest-job response may lack its job, but a detail response may not. For counts, -1 and
  // 4294967296 are whole numbers outside the u32 range and give a value error, while 1.5 is a type
  // error. Missing fields are reported in field order, so an object with only an id names
  // backup_config_id. A wrong type, as in the last case, is reported before the fields still
  // missing after it.
  examples({
      {as<GetLatestBackupJobResponse>(), "{}", "ok"},
      {as<GetLatestBackupJobResponse>(), R"({"job":null})", "ok"},
      {as<GetLatestBackupJobResponse>(), R"({"job":null,"job":null})", "duplicate field `job`"},
      {as<GetBackupJobDetailResponse>(), "{}", "missing field `job`"},
      {as<GetBackupJobDetailResponse>(), R"({"job":null})", "invalid type: null, expected struct BackupJobDetail"},
      {as<ResumableBackupJob>(), "{\"job\":" + job_json + ",\"completed_blind_indexes\":[\"AAE=\"]}",
       "invalid type: string \"AAE=\", expected a sequence"},
      {as<ResumableBackupJob>(), "{\"job\":" + job_json + ",\"completed_blind_indexes\":[[256]]}",
       "invalid value: integer `256`, expected u8"},
      {as<ResumableBackupJob>(), "{\"job\":" + job_json + "}", "missing field `completed_blind_indexes`"},
      {as<AbandonStaleJobsResponse>(), R"({"count":-1})", "invalid value: integer `-1`, expected u32"},
      {as<AbandonStaleJobsResponse>(), R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {as<AbandonStaleJobsResponse>(), R"({"count":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {as<BackupJobSummary>(), summary8, "invalid length 8, expected struct BackupJobSummary with 9 elements"},
      {as<BackupJobSummary>(), summary8.substr(0, summary8.size() - 1) + ",null]", "ok"},
      {as<BackupJobDetail>(), "{\"id\":" A_JSON "}", "missing field `backup_config_id`"},
      {as<BackupJobDetail>(), head.substr(0, head.find(",\"started_at\"")) + "}", "missing field `started_at`"},
      {as<BackupJobFileSummary>(), "[" B_JSON ",[],[],[],1,2,3,4,5,\"\"]",
       "invalid length 10, expected struct BackupJobFileSummary with 11 elements"},
      {as<BackupJobFileSummary>(), "{\"id\":" B_JSON ",\"encrypted_name\":\"AAE=\"}",
       "invalid type: string \"AAE=\", expected a sequence"},
  });
}

}  // namespace
}  // namespace vm::api
