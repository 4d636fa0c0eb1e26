/*
 * Drives the backup config client against a scripted service and checks both directions: the HTTP
 * method, path and JSON body a call sends, and the result it makes of the reply. The first test
 * puts its calls in a table that run_operation_table works through on one client and one service.
 * The second scripts a reply by hand, because it expects a failure although the status is 200.
 */
#include "adapters/api/http_backup_config_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

using test::fill;
using test::id;

// Reply text for get, with placeholders such as $B replaced by fill, matching the values id('B')
// gives. It takes the object form of the cleanup type and exclusion bytes that are present; 0 and
// 255 in the nonce cover both ends of the byte range.
const std::string kConfig =
    fill(R"({"id":"$B","user_id":"$U","storage_id":"$S","local_device_id":"$D","encrypted_source_dir":[1,2,3],)"
         R"("source_dir_nonce":[0,255],"source_dir_blind_index":[9],"created_at":"2025-01-02T03:04:05Z",)"
         R"("cleanup_type":{"DaysAfterLastBackup":30},"encrypted_exclusion_config":[4],"exclusion_config_nonce":[5]})");
// List entry in the opposite shape: the cleanup type is a bare string and both exclusion fields
// are null. Byte fields are number arrays here, while the nonce and ciphertext inside "config"
// stay strings.
const std::string kWithStorage = fill(
    R"({"storage_id":"$S","encrypted_source_dir":[1],"source_dir_nonce":[2],"config_id":"$B","display_name":"Documents",)"
    R"("storage_type":"LocalFilesystem","config":{"nonce":"AAEC","ciphertext":"AwQF","algorithm":"Aes256Gcm"},)"
    R"("local_device_id":"$D","physical_device_id":"machine-1","is_active":true,"cleanup_type":"NoCleanup",)"
    R"("encrypted_exclusion_config":null,"exclusion_config_nonce":null})");

TEST(HttpBackupConfigApi, EachOperationSendsItsRequestAndPassesTheReplyThrough) {
  test::AreaService s;
  HttpBackupConfigApi configs(s.connection());
  // Leaves both exclusion fields unset, which must reach the wire as explicit nulls rather than
  // absent keys. The empty blind index, in contrast, is sent as [] and not as null.
  api::CreateBackupConfigRequest create{.storage_id = id('S'),
                                        .display_name = "Documents",
                                        .local_device_id = id('D'),
                                        .encrypted_source_dir = {1, 2, 3},
                                        .source_dir_nonce = {0, 255},
                                        .source_dir_blind_index = {},
                                        .cleanup_type = api::CleanupType::no_cleanup()};
  auto days30 = api::CleanupType::days_after_last_backup(30);

  // A row holds the name, call, method, path, expected body and scripted reply, in that order;
  // std::nullopt as the body stands for a request without one, as in list_all. The lambdas capture
  // by reference, so configs, create and days30 must stay alive until the table has run.
  std::vector<test::OperationCase> cases = {
      {"create without exclusions", [&] { return test::outcome(configs.create(create)); }, "POST",
       "/api/backup_config/create",
       fill(R"({"storage_id":"$S","display_name":"Documents","local_device_id":"$D","encrypted_source_dir":[1,2,3],)"
            R"("source_dir_nonce":[0,255],"source_dir_blind_index":[],"cleanup_type":"NoCleanup",)"
            R"("encrypted_exclusion_config":null,"exclusion_config_nonce":null})"),
       fill(R"({"id":"$B"})")},
      {"get", [&] { return test::outcome(configs.get({.id = id('B')})); }, "POST", "/api/backup_config/get",
       fill(R"({"id":"$B"})"), R"({"config":)" + kConfig + "}"},
      {"list_all", [&] { return test::outcome(configs.list_all()); }, "GET", "/api/backup_config/list_all",
       std::nullopt, R"({"list":[)" + kWithStorage + "]}"},
      {"list_config_with_storage",
       [&] { return test::outcome(configs.list_config_with_storage({.physical_device_id = "machine-1"})); }, "POST",
       "/api/backup_config/list_config_with_storage", R"({"physical_device_id":"machine-1"})", R"({"list":[]})"},
      {"rename", [&] { return test::outcome(configs.rename({.id = id('B'), .display_name = "Docs"})); }, "POST",
       "/api/backup_config/rename", fill(R"({"id":"$B","display_name":"Docs"})"),
       fill(R"({"id":"$B","display_name":"Docs"})")},
      {"toggle_active", [&] { return test::outcome(configs.toggle_active({.id = id('B'), .is_active = false})); },
       "POST", "/api/backup_config/toggle-active", fill(R"({"id":"$B","is_active":false})"),
       fill(R"({"id":"$B","is_active":false})")},
      {"update_cleanup_type to days",
       [&] { return test::outcome(configs.update_cleanup_type({.id = id('B'), .cleanup_type = days30})); }, "POST",
       "/api/backup_config/update-cleanup-type", fill(R"({"id":"$B","cleanup_type":{"DaysAfterLastBackup":30}})"),
       fill(R"({"id":"$B","cleanup_type":{"DaysAfterLastBackup":30}})")},
      {"update_cleanup_type to none",
       [&] {
         // The variant without a number: the body carries the plain string "NoCleanup", whereas 30
         // days become {"DaysAfterLastBackup":30}.
         return test::outcome(
             configs.update_cleanup_type({.id = id('B'), .cleanup_type = api::CleanupType::no_cleanup()}));
       },
       "POST", "/api/backup_config/update-cleanup-type", fill(R"({"id":"$B","cleanup_type":"NoCleanup"})"),
       fill(R"({"id":"$B","cleanup_type":"NoCleanup"})")},
      {"update_exclusions",
       [&] {
         return test::outcome(configs.update_exclusions(
             {.id = id('B'), .encrypted_exclusion_config = {7, 0, 255}, .exclusion_config_nonce = {1}}));
       },
       "POST", "/api/backup_config/update-exclusions",
       fill(R"({"id":"$B","encrypted_exclusion_config":[7,0,255],"exclusion_config_nonce":[1]})"),
       fill(R"({"id":"$B"})")},
  };
  test::run_operation_table(s, cases);
}

// A success status is not enough: a rename reply holding just the id is refused and names the
// absent field. The parse failure surfaces under the InvalidUrl prefix, so code that tells errors
// apart cannot read that kind as a bad address alone. Comparing the start leaves the rest of the
// message free to change.
TEST(HttpBackupConfigApi, AReplyLackingARequiredFieldFailsDespiteTheStatus) {
  test::AreaService s;
  HttpBackupConfigApi configs(s.connection());
  s.script("/api/backup_config/rename", {{200, fill(R"({"id":"$B"})")}});
  EXPECT_TRUE(test::outcome(configs.rename({.id = id('B'), .display_name = "Docs"}))
                  .starts_with("InvalidUrl:Failed to parse response: missing field `display_name`"));
}

}  // namespace
}  // namespace vm
