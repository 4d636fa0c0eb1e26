// The storage commands of local folders and S3, the list, the direct registration, the
// one-call set-up and create_backup_config, invoked by name through the router against the
// service double, real folders and the S3 peer. What the double stored is decrypted with the
// key and compared byte for byte.
#include <gtest/gtest.h>

#include "commands/credentials/storage_registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "api_types/json/value.h"
#include "commands/backup_config_create.h"
#include "domain/encrypted_name.h"
#include "domain/record_encryption.h"
#include "log/log.h"
#include "shell/headless/headless_facilities.h"
#include "support/desktop/headless_app.h"
#include "support/desktop/stored_storage.h"
#include "support/files/temp_dir.h"
#include "support/storages/s3_peer.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;
using test::json_text;
using test::reply_id;
using test::stored_plaintext;

using test::kLocked;

// {"request": {...}} with `fields` as the record's members.
std::string request(const std::string& fields) { return R"({"request":{)" + fields + "}}"; }

class StorageCommands : public test::HeadlessAppTest {
 protected:
  void before_set_up(HeadlessShell& s) override {
    if (const test::S3Peer* peer = test::s3_peer()) s.peer_routes().s3 = test::s3_route(*peer);
  }

  test::StorageRecord record(const std::string& id) {
    auto r = test::storage_record(service, user_id, id);
    if (!r) throw std::runtime_error("no storage " + id);
    return *r;
  }
  void renew_session() {
    auto tokens = service.issue_tokens(user_id);
    app().state.services->user_api.connection().store_tokens(
        {SecretText(tokens.access_token), SecretText(tokens.refresh_token)});
  }
  std::size_t creates() { return service.http().count("POST", "/api/remote_storage/create"); }

  InvokeOutcome add_local(std::string_view name, std::string_view root) {
    return shell->invoke("add_local_storage",
                         request(R"("storage_name":)" + json_text(name) + R"(,"root_path":)" + json_text(root)));
  }
  InvokeOutcome test_local(std::string_view root) {
    return shell->invoke("test_local_connection", request(R"("root_path":)" + json_text(root)));
  }
  static std::string s3_fields(std::string_view access_key, std::string_view bucket, std::string_view secret,
                               std::string_view region) {
    return R"("s3_access_key":)" + json_text(access_key) + R"(,"s3_secret":)" + json_text(secret) + R"(,"s3_region":)" +
           json_text(region) + R"(,"s3_bucket":)" + json_text(bucket);
  }

  test::TempDir dir;
};

TEST_F(StorageCommands, AddLocalStorageStoresTheFolderTextEncryptedUnderTheKeyItself) {
  sign_in();
  SecretKey dek = unlock();
  fs::create_directories(dir / "plain");
  fs::create_directories(dir / R"(back\slash "quoted")");
  struct Case {
    std::string root_path;
    std::string stored;
  };
  const Case cases[] = {
      {(dir / "plain").string(), (dir / "plain").string()},
      {(dir / "plain").string() + "/", (dir / "plain").string() + "/"},
      {(dir / R"(back\slash "quoted")").string(), (dir / R"(back\slash "quoted")").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root_path);
    auto out = add_local("USB drive", c.root_path);
    ASSERT_TRUE(out.ok) << out.json;
    auto stored = record(reply_id(out));
    EXPECT_EQ(stored.name, "USB drive");
    EXPECT_EQ(stored.storage_type, "LocalFilesystem");
    EXPECT_EQ(stored_plaintext(stored, dek), R"({"LocalFilesystem":{"root_path":)" + json_text(c.stored) + "}}");
    EXPECT_EQ(stored.config.algorithm, "Aes256Gcm");
  }
  // The same folder twice: two storages, each under its own nonce.
  auto again = record(reply_id(add_local("USB drive", cases[0].root_path)));
  auto first = service.storages(user_id).front();
  EXPECT_NE(again.id, first.id);
  EXPECT_NE(again.config.nonce, first.config.nonce);
  EXPECT_NE(again.config.ciphertext, first.config.ciphertext);
}

// S16: the stored folder must not depend on the directory the program was started in.
TEST_F(StorageCommands, S16RelativeLocalFolderIsStoredAbsolute) {
  sign_in();
  SecretKey dek = unlock();
  fs::create_directories(dir / "rel" / "store");
  std::string relative = fs::relative(dir / "rel" / "store", fs::current_path()).string() + "/";
  ASSERT_FALSE(relative.starts_with('/'));
  auto out = add_local("Relative", relative);
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(stored_plaintext(record(reply_id(out)), dek),
            R"({"LocalFilesystem":{"root_path":)" + json_text((fs::current_path() / relative).string()) + "}}");
}

TEST_F(StorageCommands, AddLocalStorageRefusesBeforeAnythingIsSent) {
  sign_in();
  auto file = dir.write("a-file", "x");
  struct Case {
    const char* name;
    bool unlocked;
    std::string root_path;
    std::string message;
  };
  const Case cases[] = {
      {"locked key is reported before the folder", false, (dir / "missing").string(), kLocked},
      {"missing folder", true, (dir / "missing").string(), "Directory does not exist: " + (dir / "missing").string()},
      {"empty path", true, "", "Directory does not exist: "},
      {"a file", true, file.string(), "Path is not a directory: " + file.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unlocked)
      unlock();
    else
      app().state.keys->clear();
    auto out = add_local("X", c.root_path);
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.command_error(), CommandError::internal(c.message)) << out.json;
  }
  EXPECT_EQ(creates(), 0u);
}

TEST_F(StorageCommands, TestLocalConnectionWritesAndRemovesItsMarkerWithoutTheKey) {
  fs::create_directories(dir / "ok");
  for (std::string root : {(dir / "ok").string(), (dir / "ok").string() + "/"}) {
    SCOPED_TRACE(root);
    auto out = test_local(root);
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(out.json, "true");
    EXPECT_FALSE(fs::exists(fs::path(root) / ".vaultmere-connection-test"));
  }
  EXPECT_TRUE(service.http().requests().empty());
}

// Whatever stands at the marker's name is never written through, not even a plain file,
// which may be a second name of a file outside the folder: a leftover that is no folder is
// unlinked by name and the marker made afresh; a folder there fails the test. Root may write
// anywhere, so unwritable folders are made with entries at that name, not permission bits.
TEST_F(StorageCommands, TheMarkerIsOnlyEverANewFileOfItsOwn) {
  auto target = dir.write("elsewhere/precious", "keep me");
  auto linked_hard = dir.write("elsewhere/hard", "keep me too");
  fs::create_directories(dir / "hard-linked");
  fs::create_hard_link(linked_hard, dir / "hard-linked" / ".vaultmere-connection-test");
  test::write_file(dir / "leftover" / ".vaultmere-connection-test", "an earlier run's marker");
  fs::create_directories(dir / "linked");
  fs::create_symlink(target, dir / "linked" / ".vaultmere-connection-test");
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "elsewhere" / "not-yet", dir / "dangling" / ".vaultmere-connection-test");
  fs::create_directories(dir / "folder-in-the-way" / ".vaultmere-connection-test");
  fs::create_directories(dir / "pipe");
  ASSERT_EQ(::mkfifo((dir / "pipe" / ".vaultmere-connection-test").c_str(), 0644), 0);
  auto file = dir.write("plain-file", "x");
  for (const char* cleared : {"hard-linked", "leftover", "linked", "dangling", "pipe"}) {
    SCOPED_TRACE(cleared);
    auto out = test_local((dir / cleared).string());
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(out.json, "true");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / cleared / ".vaultmere-connection-test")));
  }
  struct Case {
    std::string root;
    std::string message;
  };
  const Case cases[] = {
      {(dir / "folder-in-the-way").string(),
       "Directory is not writable: " + (dir / "folder-in-the-way").string() + " (File exists)"},
      {(dir / "missing").string(), "Directory does not exist: " + (dir / "missing").string()},
      {"", "Directory does not exist: "},
      {file.string(), "Path is not a directory: " + file.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto out = test_local(c.root);
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.command_error(), CommandError::internal(c.message)) << out.json;
  }
  EXPECT_EQ(test::read_file(target), "keep me");
  EXPECT_EQ(test::read_file(linked_hard), "keep me too");
  EXPECT_EQ(fs::hard_link_count(linked_hard), 1u);
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "not-yet"));
  EXPECT_TRUE(fs::is_directory(dir / "folder-in-the-way" / ".vaultmere-connection-test"));
}

TEST_F(StorageCommands, AddRemoteStorageStoresTheFourValuesAsTypedWithoutContactingTheBucket) {
  sign_in();
  SecretKey dek = unlock();
  log::ScopedCapture capture;
  // Blanks are kept and the bucket need not exist: nothing is asked of S3 when adding.
  auto out = shell->invoke(
      "add_remote_storage",
      request(R"("storage_name":"Offsite","s3_access_key":" AKIA-MARKER ","s3_secret":"s3-secret-marker ",)"
              R"("s3_region":"eu-central-1","s3_bucket":"no-such-bucket-anywhere")"));
  ASSERT_TRUE(out.ok) << out.json;
  auto stored = record(reply_id(out));
  EXPECT_EQ(stored.storage_type, "Aws");
  EXPECT_EQ(stored_plaintext(stored, dek),
            R"({"Aws":{"access_key":" AKIA-MARKER ","secret":"s3-secret-marker ","region":"eu-central-1",)"
            R"("bucket":"no-such-bucket-anywhere"}})");
  EXPECT_TRUE(capture.contains("add_remote_storage{storage_name=Offsite}"));
  EXPECT_FALSE(capture.contains("s3-secret-marker"));
  EXPECT_FALSE(capture.contains("AKIA-MARKER"));
  EXPECT_FALSE(capture.contains("no-such-bucket-anywhere"));

  app().state.keys->clear();
  auto locked = shell->invoke("add_remote_storage", request(R"("storage_name":"X","s3_access_key":"a","s3_secret":"b",)"
                                                            R"("s3_region":"c","s3_bucket":"d")"));
  EXPECT_EQ(locked.command_error(), CommandError::internal(kLocked));
  EXPECT_EQ(creates(), 1u);
}

// S2: a missing bucket must fail the test; the object question alone cannot tell.
TEST_F(StorageCommands, S2TestS3ConnectionFailsOnAMissingBucket) {
  const test::S3Peer* peer = test::s3_peer();
  ASSERT_TRUE(peer) << test::missing_s3_peer_message;
  std::string bucket = test::fresh_s3_bucket_name();
  ASSERT_TRUE(test::create_s3_bucket(*peer, bucket));
  struct Case {
    const char* name;
    std::string bucket;
    std::string access_key;
    std::string secret;
    int port = 0;                        // 0: the peer
    std::optional<std::string> message;  // none: the test passes
  };
  const Case cases[] = {
      {"empty bucket", bucket, peer->access_key, peer->secret, 0, std::nullopt},
      {"missing bucket", "vm-missing-" + test::fresh_s3_bucket_name(), peer->access_key, peer->secret, 0,
       "unexpected s3 error"},
      // The peer does not check secrets; it refuses keys it does not know.
      {"refused credentials", bucket, "NOT-A-KEY", "wrong-secret-marker", 0, "unexpected s3 error"},
      {"nothing listening", bucket, peer->access_key, peer->secret, 9, "temporary s3 network failure"},
  };
  log::ScopedCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell->peer_routes().s3 = test::s3_route(*peer, c.port);
    auto out = shell->invoke("test_s3_connection", request(s3_fields(c.access_key, c.bucket, c.secret, peer->region)));
    if (!c.message) {
      EXPECT_TRUE(out.ok) << out.json;
      EXPECT_EQ(out.json, "true");
    } else {
      EXPECT_EQ(out.command_error(), CommandError::internal(*c.message)) << out.json;
    }
  }
  EXPECT_TRUE(capture.contains("test_s3_connection{bucket=" + bucket + " region=" + peer->region + "}"));
  EXPECT_FALSE(capture.contains(peer->secret));
  EXPECT_FALSE(capture.contains("wrong-secret-marker"));
  EXPECT_TRUE(service.http().requests().empty()) << "the key is not needed and nothing is registered";
}

TEST_F(StorageCommands, ListRemoteStoragesAnswersTheServiceListUnchanged) {
  sign_in();
  log::ScopedCapture capture;
  auto empty = shell->invoke("list_remote_storages");
  ASSERT_TRUE(empty.ok) << empty.json;
  EXPECT_EQ(empty.json, R"({"list":[]})");
  EXPECT_TRUE(capture.contains("Listed remote storages count=0"));

  unlock();
  auto first = Uuid::parse_hyphenated(reply_id(add_local("First", dir.path().string()))).value();
  add_local("Second", dir.path().string());
  const auto& storages = app().state.services->remote_storage_api;
  ASSERT_TRUE(storages.update_status({.id = first, .status = api::RemoteStorageStatus::AuthTokenExpired}));
  auto listed = shell->invoke("list_remote_storages");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(listed.json, json::to_json(storages.list().value()));
  EXPECT_NE(listed.json.find(R"("name":"First","storage_type":"LocalFilesystem","status":"AuthTokenExpired")"),
            std::string::npos)
      << listed.json;
  EXPECT_TRUE(capture.contains("Listed remote storages count=2"));
}

TEST_F(StorageCommands, RegisterRemoteStorageStoresWhatItIsGivenWithoutTheKey) {
  sign_in();
  auto out = shell->invoke(
      "register_remote_storage",
      request(
          R"("name":"Prepared","storage_type":"Sftp",)"
          R"("config":{"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"bm90IGEgcmVhbCBjb25maWcsIGFueSBrZXk=","algorithm":"Aes256Gcm"})"));
  ASSERT_TRUE(out.ok) << out.json;
  auto stored = record(reply_id(out));
  EXPECT_EQ(stored.name, "Prepared");
  EXPECT_EQ(stored.storage_type, "Sftp");
  EXPECT_EQ(stored.config.nonce, "AAAAAAAAAAAAAAAA");
  EXPECT_EQ(stored.config.ciphertext, "bm90IGEgcmVhbCBjb25maWcsIGFueSBrZXk=");
}

TEST_F(StorageCommands, MalformedArgumentsStopInTheRouter) {
  sign_in();
  unlock();
  log::ScopedCapture capture;
  const std::pair<const char*, std::string> calls[] = {
      {"register_remote_storage",
       request(R"("name":"X","storage_type":"Dropbox","config":{"nonce":"","ciphertext":"","algorithm":"Aes256Gcm"})")},
      {"add_sftp_storage",
       request(R"("storage_name":"X","host":"h","port":70000,"username":"u","auth_method":"password",)"
               R"("password":"p","remote_root_path":"/r","known_host_key":"SHA256:x")")},
      {"add_local_storage", request(R"("storage_name":"X")")},
      {"complete_storage_setup",
       request(R"("storage_name":"X","s3_access_key":"a","s3_secret":"b","s3_region":"c","s3_bucket":"d",)"
               R"("source_directory":"/x","local_device_id":"not-a-uuid")")},
      {"reauth_google_drive_storage", R"({"storage_id":"42"})"},
      {"add_onedrive_storage", R"({"storage_name":7})"},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    auto out = shell->invoke(name, args);
    ASSERT_FALSE(out.ok);
    ASSERT_TRUE(out.rejection_text()) << out.json;
    EXPECT_TRUE(out.rejection_text()->starts_with(std::string("invalid args `")));
    EXPECT_FALSE(capture.contains(std::string(name) + "{")) << "no span";
  }
  EXPECT_TRUE(service.http().requests().empty());
}

// Each service failure of add, list and register, with the code and text of its kind.
TEST_F(StorageCommands, ServiceFailuresKeepTheirKind) {
  const std::string add_args = request(R"("storage_name":"X","root_path":)" + json_text(dir.path().string()));
  const std::string register_args =
      request(R"("name":"X","storage_type":"Aws","config":{"nonce":"","ciphertext":"","algorithm":"Aes256Gcm"})");
  struct Call {
    const char* name;
    const std::string* args;
    const char* path;
  };
  const Call calls[] = {{"add_local_storage", &add_args, "/api/remote_storage/create"},
                        {"list_remote_storages", nullptr, "/api/remote_storage/list"},
                        {"register_remote_storage", &register_args, "/api/remote_storage/create"}};
  auto invoke = [&](const Call& call) { return shell->invoke(call.name, call.args ? *call.args : "{}"); };

  SecretKey dek = unlock();
  for (const auto& call : calls) {
    SCOPED_TRACE(std::string("signed out: ") + call.name);
    auto out = invoke(call);
    EXPECT_EQ(out.command_error(), CommandError::unauthorized("Invalid URL: Not authenticated")) << out.json;
  }
  EXPECT_TRUE(service.http().requests().empty());

  sign_in();
  struct Failure {
    const char* name;
    test::Fault fault;
    bool refresh_fails = false;
    CommandError expected;
  };
  using K = test::Fault::Kind;
  const Failure failures[] = {
      {"404",
       {.status = 404, .body = R"({"type":"NotFound","data":{"resource":"storage"}})"},
       false,
       CommandError::not_found("The requested storage was not found.")},
      {"401 after a failed refresh",
       {.status = 401, .body = R"({"type":"Unauthorized"})"},
       true,
       CommandError::unauthorized("Your session has expired. Please sign in again.")},
      {"403",
       {.status = 403, .body = R"({"type":"Forbidden"})"},
       false,
       CommandError::unauthorized("You don't have permission to perform this action.")},
      {"400",
       {.status = 400, .body = R"({"type":"Validation","data":{"message":"name too long"}})"},
       false,
       CommandError::validation("name too long")},
      {"409",
       {.status = 409, .body = R"({"type":"Conflict","data":{"message":"already there"}})"},
       false,
       CommandError::internal("already there")},
      {"500",
       {.status = 500, .body = R"({"type":"Internal"})"},
       false,
       CommandError::internal("Something went wrong. Please try again.")},
  };
  for (const auto& call : calls) {
    for (const auto& f : failures) {
      SCOPED_TRACE(std::string(call.name) + ": " + f.name);
      service.http().add_fault("POST", call.path, f.fault);
      if (f.refresh_fails) service.fail_next_refreshes(1);
      auto out = invoke(call);
      EXPECT_EQ(out.command_error(), f.expected) << out.json;
      service.http().clear_faults();
      // A refused renewal ends the session.
      if (f.refresh_fails)
        sign_in_again_after_refusal(dek);
      else
        renew_session();
    }
    SCOPED_TRACE(std::string(call.name) + ": dropped connection");
    service.http().add_fault("POST", call.path, {.kind = K::Drop, .status = 200});
    auto dropped = invoke(call);
    ASSERT_TRUE(dropped.command_error());
    EXPECT_EQ(dropped.command_error()->kind(), CommandError::Kind::Internal);
    EXPECT_FALSE(dropped.command_error()->message().empty());
    service.http().clear_faults();
  }
}

TEST_F(StorageCommands, KeyCellWriteCompletesWhileARegistrationIsHeldOpen) {
  sign_in();
  unlock();
  std::promise<void> release;
  service.http().add_fault("POST", "/api/remote_storage/create",
                           {.kind = test::Fault::Kind::Hold, .release = release.get_future().share()});
  auto pending = shell->invoke_async("add_local_storage",
                                     request(R"("storage_name":"Held","root_path":)" + json_text(dir.path().string())));
  for (int i = 0; i < 500 && service.http().count("POST", "/api/remote_storage/create") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(creates(), 1u);
  auto written = std::async(std::launch::async, [&] {
    SecretKey other = generate_key();
    app().state.keys->set(other.clone(), derive_keys(other).value());
  });
  EXPECT_EQ(written.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(pending.get().ok);
}

// The storage's credentials and the configuration's names are sealed under the key the
// command started with, even when the key cell changes while the storage is registered.
TEST_F(StorageCommands, CompleteStorageSetupSealsBothUnderOneKey) {
  sign_in();
  SecretKey dek = unlock();
  Uuid device = register_device();
  shell->known_folders().set(KnownFolder::Home, "/home/alex");
  std::promise<void> release;
  service.http().add_fault("POST", "/api/remote_storage/create",
                           {.kind = test::Fault::Kind::Hold, .release = release.get_future().share()});
  const std::string fields = R"("storage_name":"Offsite","s3_access_key":"a","s3_secret":"s","s3_region":"r",)"
                             R"("s3_bucket":"b","source_directory":"/data","local_device_id":)" +
                             json_text(device.to_string());
  auto pending = shell->invoke_async("complete_storage_setup", request(fields));
  for (int i = 0; i < 500 && service.http().count("POST", "/api/remote_storage/create") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(creates(), 1u);
  SecretKey other = generate_key();
  app().state.keys->set(other.clone(), derive_keys(other).value());
  release.set_value();
  auto out = pending.get();
  ASSERT_TRUE(out.ok) << out.json;

  auto reply = json::from_json_text<json::Value>(out.json).value();
  EXPECT_EQ(stored_plaintext(record(reply.find("storage_id")->as_string()), dek),
            R"({"Aws":{"access_key":"a","secret":"s","region":"r","bucket":"b"}})");
  auto config = service.configurations(user_id).back();
  EXPECT_EQ(
      decrypt_to_string(config.encrypted_source_dir, config.source_dir_nonce, derive_keys(dek).value().metadata_key)
          .value_or("not under the first key"),
      "/data");
}

TEST_F(StorageCommands, CompleteStorageSetupRegistersTheBucketThenDefaultBackup) {
  sign_in();
  SecretKey dek = unlock();
  Uuid device = register_device();
  shell->known_folders().set(KnownFolder::Home, "/home/alex");
  const std::string fields = R"("storage_name":"Offsite","s3_access_key":"","s3_secret":" ","s3_region":"r",)"
                             R"("s3_bucket":"b","source_directory":"~\\Music","local_device_id":)" +
                             json_text(device.to_string());
  auto out = shell->invoke("complete_storage_setup", request(fields));
  ASSERT_TRUE(out.ok) << out.json;
  auto reply = json::from_json_text<json::Value>(out.json).value();
  auto storage = record(reply.find("storage_id")->as_string());
  EXPECT_EQ(out.json, R"({"storage_id":")" + storage.id + R"(","config_id":")" +
                          service.configurations(user_id).back().id + R"("})");
  EXPECT_EQ(stored_plaintext(storage, dek), R"({"Aws":{"access_key":"","secret":" ","region":"r","bucket":"b"}})");
  auto config = service.configurations(user_id).back();
  EXPECT_EQ(config.display_name, "Default Backup");
  EXPECT_EQ(config.storage_id, storage.id);
  EXPECT_EQ(config.local_device_id, device.to_string());
  EXPECT_FALSE(config.cleanup_days);
  auto keys = derive_keys(dek).value();
  EXPECT_EQ(decrypt_to_string(config.encrypted_source_dir, config.source_dir_nonce, keys.metadata_key).value(),
            R"(/home/alex\Music)");
  ASSERT_TRUE(config.encrypted_exclusion_config && config.exclusion_config_nonce) << "empty rules are sent encrypted";
  EXPECT_EQ(
      decrypt_exclusion_config(config.encrypted_exclusion_config, config.exclusion_config_nonce, keys.metadata_key)
          .value(),
      api::BackupExclusionConfig{});

  // A service refusal of the configuration leaves the storage in place: no undo.
  service.http().add_fault("POST", "/api/backup_config/create",
                           {.status = 400, .body = R"({"type":"Validation","data":{"message":"bad device"}})"});
  auto refused = shell->invoke("complete_storage_setup", request(fields));
  EXPECT_EQ(refused.command_error(), CommandError::validation("bad device"));
  EXPECT_EQ(service.storages(user_id).size(), 2u);
  EXPECT_EQ(service.configurations(user_id).size(), 1u);

  app().state.keys->clear();
  service.http().clear_log();
  auto locked = shell->invoke("complete_storage_setup", request(fields));
  EXPECT_EQ(locked.command_error(), CommandError::internal(kLocked));
  EXPECT_TRUE(service.http().requests().empty());
}

TEST_F(StorageCommands, CreateBackupConfigEncryptsTheExpandedFolderAndTheRules) {
  sign_in();
  SecretKey dek = unlock();
  Uuid device = register_device();
  Uuid storage = add_local_storage(dir.path());
  shell->known_folders().set(KnownFolder::Home, "/home/alex");
  auto args = [&](std::string_view source, std::string_view extra) {
    return request(R"("storage_id":")" + storage.to_string() + R"(","display_name":"Photos","local_device_id":")" +
                   device.to_string() + R"(","source_directory":)" + json_text(source) + std::string(extra));
  };
  auto out = shell->invoke("create_backup_config",
                           args("~/Pictures", R"(,"cleanup_type":{"DaysAfterLastBackup":30},)"
                                              R"("exclusion_config":{"entries":[{"kind":"Glob","data":"**/*.tmp"}]})"));
  ASSERT_TRUE(out.ok) << out.json;
  auto config = service.configurations(user_id).back();
  EXPECT_EQ(out.json, R"({"id":")" + config.id + R"("})");
  auto keys = derive_keys(dek).value();
  EXPECT_EQ(decrypt_to_string(config.encrypted_source_dir, config.source_dir_nonce, keys.metadata_key).value(),
            "/home/alex/Pictures");
  EXPECT_EQ(config.cleanup_days, 30);
  EXPECT_EQ(json::to_json(decrypt_exclusion_config(config.encrypted_exclusion_config, config.exclusion_config_nonce,
                                                   keys.metadata_key)
                              .value()),
            R"({"entries":[{"kind":"Glob","data":"**/*.tmp"}]})");

  // The same folder again: other ciphertexts and nonces, the same blind index.
  ASSERT_TRUE(shell->invoke("create_backup_config", args("/home/alex/Pictures", "")).ok);
  auto second = service.configurations(user_id).back();
  EXPECT_FALSE(second.cleanup_days);
  EXPECT_NE(second.source_dir_nonce, config.source_dir_nonce);
  EXPECT_NE(second.encrypted_source_dir, config.encrypted_source_dir);
  EXPECT_EQ(second.source_dir_blind_index, config.source_dir_blind_index);

  app().state.keys->clear();
  service.http().clear_log();
  auto locked = shell->invoke("create_backup_config", args("/x", ""));
  EXPECT_EQ(locked.command_error(), CommandError::internal("Encryption not unlocked."));
  EXPECT_TRUE(service.http().requests().empty());
}

TEST(ExpandHomeDir, OnlyALeadingTildeWithASeparatorOrAloneIsExpanded) {
  HeadlessKnownFolders folders;
  folders.set(KnownFolder::Home, "/home/alex");
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/alex"},
      {"~/a", "/home/alex/a"},
      {R"(~\a)", R"(/home/alex\a)"},
      {"~a", "~a"},
      {"a~", "a~"},
      {"", ""},
      {"/data/~/x", "/data/~/x"},
      {" ~/a", " ~/a"},
      {"~//a", "/home/alex//a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_home_dir(folders, in), out) << in;
  HeadlessKnownFolders no_home;
  EXPECT_EQ(expand_home_dir(no_home, "~/a"), "~/a");
}

}  // namespace
}  // namespace vm::desktop
