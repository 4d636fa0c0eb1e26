// Scheduler events.
#include "api_types/scheduler.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// The expected texts compare as whole strings, so the place of the type matters as well as its
// value.
TEST(ProgressRecords, EverySchedulerEventCarriesItsTypeFirst) {
  using E = SchedulerEvent;
  golden(E{E::BackupStarting{kA, "Documents"}},
         R"({"type":"BackupStarting","config_id":)" A_JSON R"(,"config_name":"Documents"})");
  golden(E{E::BackupCompleted{kA}}, R"({"type":"BackupCompleted","config_id":)" A_JSON "}");
  golden(E{E::BackupSkipped{kA, "Backup already in progress"}},
         R"({"type":"BackupSkipped","config_id":)" A_JSON R"(,"reason":"Backup already in progress"})");
  // BackupSkipped and BackupFailed carry the same two fields, so the tag alone tells them apart.
  golden(E{E::BackupFailed{kA, "Backup failed"}},
         R"({"type":"BackupFailed","config_id":)" A_JSON R"(,"reason":"Backup failed"})");
  golden(E{E::NextBackupAt{"2025-03-07T14:05:09.500+00:00"}},
         R"({"type":"NextBackupAt","timestamp":"2025-03-07T14:05:09.500+00:00"})");
  golden(E{E::StateChanged{true, 3600}}, R"({"type":"StateChanged","enabled":true,"interval_secs":3600})");

  // Reading must not depend on the written order: config_id comes before type here.
  auto tag_last = json::from_json_bytes<E>(std::string_view(R"({"config_id":)" A_JSON R"(,"type":"BackupCompleted"})"));
  ASSERT_TRUE(tag_last) << tag_last.error().to_string();
  EXPECT_EQ(*tag_last, E{E::BackupCompleted{kA}});
  // config_id alone would fit BackupCompleted, yet without a type the object is refused rather
  // than matched by its fields.
  EXPECT_FALSE(json::from_json_bytes<E>(std::string_view(R"({"config_id":)" A_JSON "}")));
}

}  // namespace
}  // namespace vm::api
