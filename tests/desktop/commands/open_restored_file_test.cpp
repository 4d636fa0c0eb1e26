// Opening a restored file through the dispatcher: the local road, the stored storage's
// credentials, and the storages that can and cannot show a file.
#include <gtest/gtest.h>

#include "domain/encryption.h"
#include "log/log.h"
#include "support/backup_setup.h"
#include "support/job_fixture.h"

namespace vm::test {
namespace {

class OpenRestoredFileTest : public JobCommandsTest {
 protected:
  static std::string args(const std::string& type, const std::optional<Uuid>& storage_id, const std::string& path) {
    return R"({"destination_type":")" + type + R"(","destination_storage_id":)" +
           (storage_id ? "\"" + storage_id->to_string() + "\"" : std::string("null")) + R"(,"destination_path":)" +
           json::to_json(path) + "}";
  }
  std::string in_storage(const Uuid& id, const std::string& key) {
    return args("configured_storage", id, key);
  }
  // A storage whose stored config is `config` exactly, registered at the service.
  Uuid storage_with_config(const Base64EncryptedData& stored) {
    auto id = app().state.services->remote_storage_api.create(
        {.name = "odd", .storage_type = api::RemoteStorageType::LocalFilesystem, .config = stored});
    if (!id) throw std::runtime_error(id.error().to_string());
    return id->id;
  }
  Base64EncryptedData sealed(std::string_view plaintext, const SecretKey& key) {
    return encrypt_bytes(as_bytes(plaintext), key.span()).value().to_base64();
  }
  std::vector<std::string> opened() { return shell->opener().calls(); }
};

TEST_F(OpenRestoredFileTest, EveryOtherDestinationTypeOpensThePathAsGivenWithoutTheKey) {
  const Uuid some_storage = Uuid::new_v4();
  std::vector<std::string> want;
  for (std::string type : {"custom_path", "download_folder", "original_path", "Configured_Storage", "", "x"}) {
    SCOPED_TRACE(type);
    const std::string path = "/home/alex/Restored/" + type + "/report.pdf";
    EXPECT_EQ(shell->invoke("open_restored_file", args(type, some_storage, path)).json, "null");
    want.push_back("path:" + path);
  }
  EXPECT_EQ(opened(), want);
  // The storage id may be left out on this road.
  EXPECT_EQ(shell->invoke("open_restored_file", R"({"destination_type":"custom_path","destination_path":"/a"})").json,
            "null");
  shell->opener().failures().fail_next("no such file");
  expect_rejected(shell->invoke("open_restored_file", args("custom_path", std::nullopt, "/gone")), "internal",
                  "Cannot open restored file: no such file");
  EXPECT_TRUE(service.http().requests().empty());
}

TEST_F(OpenRestoredFileTest, TheStorageRoadNeedsTheStorageIdBeforeTheKey) {
  log::ScopedCapture log;
  for (std::string a : {R"({"destination_type":"configured_storage","destination_path":"k"})",
                        R"({"destination_type":"configured_storage","destination_storage_id":null,"destination_path":"k"})"})
    expect_rejected(shell->invoke("open_restored_file", a), "internal",
                    "Restore report is missing the destination storage id");
  EXPECT_FALSE(log.contains("Command skipped"));
  expect_rejected(shell->invoke("open_restored_file", in_storage(Uuid::new_v4(), "k")), "internal",
                  "Encryption not unlocked. Please enter your encryption password first.");
  EXPECT_TRUE(log.contains("Command skipped (expected state)"));
  EXPECT_TRUE(service.http().requests().empty());
  EXPECT_TRUE(opened().empty());
}

TEST_F(OpenRestoredFileTest, AStorageThatCannotBeReadIsReportedWithItsStep) {
  ready();
  TempDir other;
  SecretKey other_key = generate_key();
  struct Case {
    const char* name;
    Uuid storage;
    std::string code, message;
    std::function<void()> before = [] {};
  };
  // The service keeps only Base64 configs; one damaged on the way shows as its reply.
  auto not_base64 = [&] {
    auto record = app().state.services->remote_storage_api.get(storage).value();
    record.storage.config.nonce = "!!";
    serve_once("POST", "/api/remote_storage/get", json::to_json(record));
  };
  const std::vector<Case> cases = {
      {"unknown to the service", Uuid::new_v4(), "internal", "Failed to fetch storage: The requested remote storage was not found."},
      {"not Base64", storage, "internal", "Failed to parse encrypted config: Internal error: failed to decode base64 nonce",
       not_base64},
      {"under another key", storage_with_config(sealed(R"({"LocalFilesystem":{"root_path":"/x"}})", other_key)),
       "internal", "Encryption failed"},
      {"not credentials", storage_with_config(sealed(R"({"Floppy":{}})", dek)), "internal",
       "Failed to process data. Please try again."},
      {"an S3 bucket",
       register_storage_for_test(*app().state.services, dek,
                                 {api::S3Credentials{"AKIA", SecretText("s"), "eu-west-1", "bucket"}}, "S3"),
       "internal", "Opening restored files is not supported for this storage provider yet."},
      {"an SFTP server",
       register_storage_for_test(*app().state.services, dek,
                                 {api::SftpCredentials{.host = "h", .username = "u", .remote_root_path = "/r"}}, "SFTP"),
       "internal", "Opening restored files is not supported for this storage provider yet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    expect_rejected(shell->invoke("open_restored_file", in_storage(c.storage, "vaultmere-restored/u/a.txt")), c.code,
                    c.message);
  }
  EXPECT_TRUE(opened().empty());
}

TEST_F(OpenRestoredFileTest, ALocalFolderStorageOpensTheFileFromItsFolder) {
  ready();
  const std::string key = "vaultmere-restored/" + user_id + "/taxes/2024 report.pdf";
  service.http().clear_log();
  EXPECT_EQ(shell->invoke("open_restored_file", in_storage(storage, key)).json, "null");
  EXPECT_EQ(opened(), std::vector<std::string>{"path:" + (store / key).string()});
  // The service was asked for the storage and nothing else.
  ASSERT_EQ(service.http().requests().size(), 1u);
  EXPECT_EQ(service.http().requests()[0].path, "/api/remote_storage/get");
}

// A key that would leave the storage's folder never reaches the opener.
TEST_F(OpenRestoredFileTest, AKeyOutsideTheLocalStorageFolderIsRefused) {
  ready();
  for (std::string key : {"../../etc/passwd", "vaultmere-restored/u/../../../x", "/etc/passwd",
                          "vaultmere-restored//x", "vaultmere-restored/u/", "", "a\\..\\..\\b"}) {
    SCOPED_TRACE(key);
    expect_rejected(shell->invoke("open_restored_file", in_storage(storage, key)), "internal",
                    "Cannot open restored file: " + key + " is not a path inside the storage folder");
  }
  EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace vm::test
