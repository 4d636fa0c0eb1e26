// Backup progress records.
#include "api_types/backup.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// Each variant is written as an object with one key, the variant's name, around its fields. A
// consumer that selects by this name depends on the exact spelling.
TEST(ProgressRecords, EveryBackupResultVariantInItsExactForm) {
  using R = BackupResult;
  golden(R{R::ConfigLoaded{kA, kB}}, R"({"ConfigLoaded":{"config_id":)" A_JSON R"(,"storage_id":)" B_JSON "}}");
  golden(R{R::IndexUpdated{3, 1}}, R"({"IndexUpdated":{"files_updated":3,"files_failed":1}})");
  // 18446744073709551615 is the largest unsigned 64-bit number, so the byte total must not pass
  // through a signed or floating-point type.
  golden(R{R::CandidatesFound{2, 18446744073709551615ull}},
         R"({"CandidatesFound":{"total_files":2,"total_bytes":18446744073709551615}})");
  // Backslashes and quotes in a Windows path must be escaped in the JSON; the raw string shows the
  // escaped text literally.
  golden(R{R::FileStarted{"C:\\data\\a \"b\".txt", 5, 4294967295u}},
         R"({"FileStarted":{"file_path":"C:\\data\\a \"b\".txt","file_size":5,"version":4294967295}})");
  // A deduplicated chunk uploads 0 bytes but still counts as progress: after chunk index 1,
  // bytes_uploaded is 4194304, twice the chunk size of 2097152.
  golden(R{R::ChunkUploaded{"/d/a", 1, 2097152, 0, true, 4194304, 5000000}},
         R"({"ChunkUploaded":{"file_path":"/d/a","chunk_index":1,"chunk_size":2097152,"uploaded_size":0,)"
         R"("deduplicated":true,"bytes_uploaded":4194304,"file_size":5000000}})");
  golden(R{R::FileCompleted{"/d/a", 3, 100, 50}},
         R"({"FileCompleted":{"file_path":"/d/a","total_chunks":3,"uploaded_bytes":100,"deduplicated_bytes":50}})");
  golden(R{R::FileFailed{"/d/a", "Network error: down"}},
         R"({"FileFailed":{"file_path":"/d/a","reason":"Network error: down"}})");
  golden(R{R::Completed{0, 0, 0, 0}},
         R"({"Completed":{"total_files":0,"total_bytes":0,"uploaded_bytes":0,"deduplicated_bytes":0}})");
  golden(R{R::CleanupCompleted{0, 0}}, R"({"CleanupCompleted":{"files_deleted":0,"bytes_freed":0}})");
  golden(
      R{R::Failed{"Auth token expired for storage 00000000-0000-0000-0000-0000000000b2", std::nullopt}},
      R"({"Failed":{"reason":"Auth token expired for storage 00000000-0000-0000-0000-0000000000b2","file_path":null}})");
  // The second argument is nanoseconds, so 678'000'000 appears as .678 in the time text.
  golden(R{R::WaitingForCollection{DateTime::from_unix(1767323045, 678'000'000)}},
         R"({"WaitingForCollection":{"lock_renewed_at":"2026-01-02T03:04:05.678Z"}})");
}

// Only the refusal is checked, not its message. Besides numbers out of range, the cases cover two
// variants in one object, an unknown name and a bare name for a variant that has fields.
TEST(ProgressRecords, BackupResultRefusesWhatTheWindowWouldMisread) {
  const char* refused[] = {
      R"({"FileStarted":{"file_path":"/a","file_size":-1,"version":1}})",  // sizes carry no sign
      R"({"FileStarted":{"file_path":"/a","file_size":1,"version":4294967296}})",
      R"({"Failed":{"reason":"x"},"Completed":{}})",
      R"({"Finished":{}})",
      R"("Completed")",
  };
  for (const char* text : refused) EXPECT_FALSE(json::from_json_bytes<BackupResult>(std::string_view(text))) << text;
}

}  // namespace
}  // namespace vm::api
