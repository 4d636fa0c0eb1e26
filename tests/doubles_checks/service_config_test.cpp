// Storages and backup configurations in the service double: what was sent comes back.
#include "doubles_checks/service_double_fixture.h"

namespace vm::test {
namespace {

using ServiceConfig = ServiceDoubleCheck;

// The storage configuration is an encrypted blob that the service returns unchanged. Status is
// kept beside it, changed by a status update and reset by a new authorisation.
TEST_F(ServiceConfig, StoragesKeepTheirEncryptedConfigAndTrackTheirStatus) {
  auto id = add_storage("Photos", "Sftp");
  // The get reply carries the encrypted config but no status; the list further down carries the
  // status but no config. Both are therefore needed to see the whole record.
  auto stored = post("api/remote_storage/get", R"({"id":")" + id + "\"}");
  auto s = service.storages(user).at(0);
  EXPECT_EQ(stored.body, R"({"storage":{"id":")" + id + R"(","user_id":")" + user +
                             R"(","name":"Photos","storage_type":"Sftp","config":)" + std::string(kBlob) +
                             R"(,"created_at":")" + field(stored.body, "created_at") + R"(","updated_at":")" +
                             field(stored.body, "updated_at") + "\"}}");

  // Leaves the storage in a status other than Active, so that the return to Active after reauth is
  // a visible change.
  EXPECT_EQ(post("api/remote_storage/update_status", R"({"id":")" + id + R"(","status":"AuthTokenExpired"})").body,
            R"({"success":true})");
  auto list = post_empty("api/remote_storage/list");
  EXPECT_EQ(list.body, R"({"list":[{"id":")" + id +
                           R"(","name":"Photos","storage_type":"Sftp","status":"AuthTokenExpired","created_at":")" +
                           field(list.body, "created_at") + "\"}]}");

  const std::string fresh =
      R"({"nonce":"DAsKCQgHBgUEAwIB","ciphertext":"Hx4dHBsaGRgXFhUUExIREA==","algorithm":"Aes256Gcm"})";
  // One call replaces the blob and sets the status back to Active, with no separate status update.
  // The new blob differs from kBlob, so the replacement can be seen.
  EXPECT_EQ(post("api/remote_storage/reauth", R"({"id":")" + id + R"(","config":)" + fresh + "}").body,
            R"({"success":true})");
  auto after = service.storages(user).at(0);
  EXPECT_EQ(after.status, "Active");
  EXPECT_EQ(after.config.ciphertext, "Hx4dHBsaGRgXFhUUExIREA==");
  EXPECT_EQ(after.reauth_count, 1);

  // In turn: a storage type the service does not know, a name made only of a space, and a config
  // that is a string where an object is expected.
  const std::string refused[] = {
      R"({"name":"x","storage_type":"S3","config":)" + std::string(kBlob) + "}",
      R"({"name":" ","storage_type":"Aws","config":)" + std::string(kBlob) + "}",
      R"({"name":"x","storage_type":"Aws","config":"AAAA"})",
  };
  for (const auto& body : refused) EXPECT_EQ(post("api/remote_storage/create", body).status, 400) << body;
  EXPECT_EQ(post("api/remote_storage/update_status", R"({"id":")" + id + R"(","status":"Broken"})").status, 400);
  // Still only the storage created at the start: the refused creates added nothing.
  EXPECT_EQ(service.storages(user).size(), 1u);
}

// Sends one configuration, reads it back, changes each editable part through its own route and
// then compares the joined listings with the final state.
TEST_F(ServiceConfig, ConfigurationsComeBackAsSentAndJoinedWithTheirStorage) {
  auto storage = add_storage();
  // The physical id is set explicitly because the listing by device at the end filters on it.
  auto device = add_device("machine-1");
  // Binary fields travel as arrays of numbers. The values 255 and 0 cover both ends of a byte, so
  // a signed or truncating conversion would show in the reply.
  auto body = R"({"storage_id":")" + storage + R"(","display_name":"Docs","local_device_id":")" + device +
              R"(","encrypted_source_dir":)" + byte_array(20, 255) + R"(,"source_dir_nonce":)" + byte_array(12, 0) +
              R"(,"source_dir_blind_index":)" + byte_array(32, 7) +
              R"(,"cleanup_type":{"DaysAfterLastBackup":30},"encrypted_exclusion_config":)" + byte_array(17, 5) +
              R"(,"exclusion_config_nonce":)" + byte_array(12, 6) + "}";
  auto id = create("api/backup_config/create", body);

  // This reply has no display_name, so the name is only checked through the rename reply and the
  // listings.
  auto got = post("api/backup_config/get", R"({"id":")" + id + "\"}");
  EXPECT_EQ(got.body, R"({"config":{"id":")" + id + R"(","user_id":")" + user + R"(","storage_id":")" + storage +
                          R"(","local_device_id":")" + device + R"(","encrypted_source_dir":)" + byte_array(20, 255) +
                          R"(,"source_dir_nonce":)" + byte_array(12, 0) + R"(,"source_dir_blind_index":)" +
                          byte_array(32, 7) + R"(,"created_at":")" + field(got.body, "created_at") +
                          R"(","cleanup_type":{"DaysAfterLastBackup":30},"encrypted_exclusion_config":)" +
                          byte_array(17, 5) + R"(,"exclusion_config_nonce":)" + byte_array(12, 6) + "}}");

  // Describes the state after the four updates below, so it must be compared only once they have
  // run. It combines the configuration with the type and blob of its storage and the physical id
  // of its device.
  auto joined =
      R"({"list":[{"storage_id":")" + storage + R"(","encrypted_source_dir":)" + byte_array(20, 255) +
      R"(,"source_dir_nonce":)" + byte_array(12, 0) + R"(,"config_id":")" + id +
      R"(","display_name":"Renamed","storage_type":"Aws","config":)" + std::string(kBlob) + R"(,"local_device_id":")" +
      device +
      R"(","physical_device_id":"machine-1","is_active":false,"cleanup_type":"NoCleanup","encrypted_exclusion_config":)" +
      byte_array(3, 8) + R"(,"exclusion_config_nonce":)" + byte_array(12, 9) + "}]}";
  EXPECT_EQ(post("api/backup_config/rename", R"({"id":")" + id + R"(","display_name":"Renamed"})").body,
            R"({"id":")" + id + R"(","display_name":"Renamed"})");
  EXPECT_EQ(post("api/backup_config/toggle-active", R"({"id":")" + id + R"(","is_active":false})").body,
            R"({"id":")" + id + R"(","is_active":false})");
  // The object form with a null value is accepted as input, but it is returned as the plain
  // string, here and in the listings.
  EXPECT_EQ(
      post("api/backup_config/update-cleanup-type", R"({"id":")" + id + R"(","cleanup_type":{"NoCleanup":null}})").body,
      R"({"id":")" + id + R"(","cleanup_type":"NoCleanup"})");
  // Ciphertext and nonce are sent together, as a new ciphertext cannot be decrypted with the old
  // nonce.
  EXPECT_EQ(post("api/backup_config/update-exclusions", R"({"id":")" + id + R"(","encrypted_exclusion_config":)" +
                                                            byte_array(3, 8) + R"(,"exclusion_config_nonce":)" +
                                                            byte_array(12, 9) + "}")
                .body,
            R"({"id":")" + id + "\"}");
  EXPECT_EQ(get("api/backup_config/list_all").body, joined);
  // With a single device, filtering by its physical id gives the same body as listing everything.
  EXPECT_EQ(post("api/backup_config/list_config_with_storage", R"({"physical_device_id":"machine-1"})").body, joined);
  // An unknown device gives an empty list, not the 404 that a direct device lookup returns.
  EXPECT_EQ(post("api/backup_config/list_config_with_storage", R"({"physical_device_id":"other"})").body,
            R"({"list":[]})");
}

// Tries configurations with one fault each and ends with a valid one at the upper limit, so the
// refusals cannot come from the shared part of the request.
TEST_F(ServiceConfig, ConfigurationRequestsTheStateDoesNotAllowAreRefused) {
  auto storage = add_storage();
  auto device = add_device();
  // The cleanup argument is a JSON fragment. The exclusions argument must start with a comma or be
  // empty, because it is appended directly after the cleanup value.
  auto create_with = [&](const std::string& storage_id, const std::string& cleanup, const std::string& exclusions) {
    return post("api/backup_config/create",
                R"({"storage_id":")" + storage_id + R"(","display_name":"D","local_device_id":")" + device +
                    R"(","encrypted_source_dir":)" + byte_array(20, 1) + R"(,"source_dir_nonce":)" + byte_array(12, 2) +
                    R"(,"source_dir_blind_index":)" + byte_array(32, 3) + R"(,"cleanup_type":)" + cleanup + exclusions +
                    "}");
  };
  const std::string none = R"(,"encrypted_exclusion_config":null,"exclusion_config_nonce":null)";
  struct Case {
    Reply reply;
    long status;
  };
  // The requests are sent while this array is being filled, in row order, and the loop only
  // compares the results. An unknown storage is a 404. The 400 rows are a day count left out, one
  // above 65535, exclusions without a nonce, and a nonce of one byte.
  const Case cases[] = {
      {create_with("00000000-0000-4000-8000-000000000000", R"("NoCleanup")", none), 404},
      {create_with(storage, R"("DaysAfterLastBackup")", none), 400},
      {create_with(storage, R"({"DaysAfterLastBackup":65536})", none), 400},
      {create_with(storage, R"("NoCleanup")", R"(,"encrypted_exclusion_config":[1],"exclusion_config_nonce":null)"),
       400},
      {create_with(storage, R"("NoCleanup")", R"(,"encrypted_exclusion_config":[1],"exclusion_config_nonce":[1])"),
       400},
      {create_with(storage, R"({"DaysAfterLastBackup":65535})", ""), 200},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].reply.status, cases[i].status) << i << cases[i].reply.body;
  // Only the last row created a configuration. It kept 65535, the largest day count accepted, and
  // leaving the exclusion fields out is stored as having none.
  auto configs = service.configurations(user);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].cleanup_days, 65535);
  EXPECT_FALSE(configs[0].encrypted_exclusion_config.has_value());
}

}  // namespace
}  // namespace vm::test
