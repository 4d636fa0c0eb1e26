// A storage added by each add command (local folder, the S3 peer, the SFTP peer with the
// fingerprint its own test reported, both drive doubles through the fake browser), a
// configuration made by create_backup_config, then the core's backup job and restore job on
// the program's services and keys: every file comes back bit for bit.
#include <gtest/gtest.h>

#include <filesystem>

#include "api_types/json/value.h"
#include "applications/backup/backup_job.h"
#include "applications/restore/restore_job.h"
#include "domain/encrypted_name.h"
#include "doubles/common/fake_browser.h"
#include "doubles/google/google_double.h"
#include "log/log.h"
#include "shell/peer_routes.h"
#include "support/backup/backup_setup.h"
#include "support/backup/backup_world.h"
#include "support/desktop/headless_app.h"
#include "support/desktop/stored_storage.h"
#include "support/files/temp_dir.h"
#include "support/processes/scoped_env.h"
#include "support/storages/onedrive_double.h"
#include "support/storages/s3_peer.h"
#include "support/storages/sftp_peer.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;
using test::json_text;
using test::ScopedEnv;

enum class Kind { LocalFolder, S3, Sftp, GoogleDrive, OneDrive };

// Indexes kNames by the enum's integer value, so the names must stay in the order Kind declares
// them. The result ends the test's name, as in .../Sftp, and gtest wants it unique.
std::string kind_name(const testing::TestParamInfo<Kind>& info) {
  static constexpr const char* kNames[] = {"LocalFolder", "S3", "Sftp", "GoogleDrive", "OneDrive"};
  return kNames[static_cast<int>(info.param)];
}

class StorageEndToEnd : public test::HeadlessAppTest, public testing::WithParamInterface<Kind> {
 protected:
  // The doubles start before the base SetUp because before_set_up reads their URLs. A failed
  // ASSERT_TRUE returns early, so the base SetUp is skipped, and gtest then doesn't run the test
  // body.
  void SetUp() override {
    switch (GetParam()) {
      case Kind::S3:
        ASSERT_TRUE(test::s3_peer()) << test::missing_s3_peer_message;
        break;
      case Kind::Sftp: {
        std::string missing;
        sftp = test::sftp_peer(&missing);
        ASSERT_TRUE(sftp) << "the SFTP peer's variables are missing (" << missing << ")";
        break;
      }
      case Kind::GoogleDrive:
        google.start();
        break;
      case Kind::OneDrive:
        ms.start();
        break;
      case Kind::LocalFolder:
        break;
    }
    test::HeadlessAppTest::SetUp();
    // Has to follow the base SetUp, since shell is first used as a ready object here.
    shell->opener().set_browser(browser);
  }
  void before_set_up(HeadlessShell& s) override {
    PeerRoutes& routes = s.peer_routes();
    // Set for every kind whenever the peer is available. The other kinds also run without it, as
    // only Kind::S3 insists on the peer in SetUp.
    if (const test::S3Peer* peer = test::s3_peer()) routes.s3 = test::s3_route(*peer);
    if (GetParam() == Kind::GoogleDrive)
      routes.google = {.accounts_base = google.accounts_base_url(),
                       .oauth_token_base = google.oauth_token_base_url(),
                       .api_base = google.drive_api_base_url()};
    if (GetParam() == Kind::OneDrive) routes.microsoft = test::microsoft_endpoints(ms);
    routes.sign_in_wait = std::chrono::seconds(20);
  }

  // The storage, added by the kind's own command.
  Uuid add_storage() {
    switch (GetParam()) {
      case Kind::LocalFolder:
        fs::create_directories(dir / "storage");
        // json_text supplies the quotes and the escaping, so the raw strings around it leave them
        // out; the same holds for the forms below.
        return invoke_add("add_local_storage", R"({"request":{"storage_name":"USB","root_path":)" +
                                                   json_text((dir / "storage").string()) + "}}");
      case Kind::S3: {
        const test::S3Peer& peer = *test::s3_peer();
        std::string bucket = test::fresh_s3_bucket_name();
        // Throws where SetUp asserts: gtest's ASSERT macros return void and can't be used in a
        // function that returns a Uuid.
        if (!test::create_s3_bucket(peer, bucket)) throw std::runtime_error("the S3 peer refused " + bucket);
        // The request carries keys, region and bucket but no endpoint. The peer is reached through
        // routes.s3, which before_set_up filled.
        return invoke_add("add_remote_storage",
                          R"({"request":{"storage_name":"Offsite","s3_access_key":)" + json_text(peer.access_key) +
                              R"(,"s3_secret":)" + json_text(peer.secret) + R"(,"s3_region":)" +
                              json_text(peer.region) + R"(,"s3_bucket":)" + json_text(bucket) + "}}");
      }
      case Kind::Sftp: {
        fs::path parent = test::fresh_sftp_root(*sftp);
        test::make_shared_dir(parent);
        // Holds bare JSON members without the enclosing braces, so the same text serves both
        // connection tests and the save, and can grow by one member in between. The port goes in
        // unquoted, as a number. The remote root is "store" below parent, which isn't created
        // here.
        std::string form = R"("host":)" + json_text(sftp->host) + R"(,"port":)" + std::to_string(sftp->port) +
                           R"(,"username":)" + json_text(sftp->key_user) +
                           R"(,"auth_method":"private_key","private_key_pem":)" +
                           json_text(test::read_file(sftp->key_ed25519)) + R"(,"remote_root_path":)" +
                           json_text((parent / "store").string());
        // The road the window takes: test unpinned, confirm the fingerprint, test pinned, save.
        auto unpinned = shell->invoke("test_sftp_connection", R"({"request":{)" + form + "}}");
        if (!unpinned.ok) throw std::runtime_error(unpinned.json);
        auto reply = json::from_json_text<json::Value>(unpinned.json).value();
        // The pin comes from the command's own reply and not from the peer's settings, so the
        // value the user would confirm is the one that gets tested and saved.
        std::string pin = reply.find("host_key_fingerprint")->as_string();
        // Starts with a comma because form ends in a value. From here on, the pinned test and
        // add_sftp_storage both send known_host_key.
        form += R"(,"known_host_key":)" + json_text(pin);
        auto pinned = shell->invoke("test_sftp_connection", R"({"request":{)" + form + "}}");
        if (!pinned.ok) throw std::runtime_error(pinned.json);
        return invoke_add("add_sftp_storage", R"({"request":{"storage_name":"NAS",)" + form + "}}");
      }
      case Kind::GoogleDrive:
        // The two drive commands take storage_name at the top level, without the "request" object
        // the other add commands use.
        return invoke_add("add_google_drive_storage", R"({"storage_name":"Drive"})");
      case Kind::OneDrive:
        return invoke_add("add_onedrive_storage", R"({"storage_name":"OneDrive"})");
    }
    throw std::logic_error("unknown kind");
  }
  // The reply's id is all that the later steps learn about the storage: create_backup_config gets
  // this Uuid and nothing else about the kind.
  Uuid invoke_add(std::string_view command, const std::string& args) {
    auto out = shell->invoke(command, args);
    return Uuid::parse_hyphenated(test::reply_id(out)).value();
  }

  // What the service lists as backed up, the names decrypted, sorted by path.
  std::vector<RestoreFileSelection> backed_up(const Uuid& config, const DerivedKeys& keys) {
    std::vector<RestoreFileSelection> out;
    // Reads one page and follows no cursor. That covers the test's three files; a source tree of
    // more than 100 would need a loop.
    api::ListBackedUpFilesRequest request{.backup_config_id = config, .cursor = std::nullopt, .limit = 100};
    auto page = app().state.services->remote_file_version_api.list_backed_up_files(request).value();
    for (const auto& file : page.files) {
      // One backup has run by then, so the first version is the one to restore.
      const auto& v = file.versions.front();
      // The restore job takes plain paths, while the service holds each name encrypted with its
      // own nonce, so the metadata key is needed here.
      out.push_back({decrypt_to_string(file.encrypted_name, file.name_nonce, keys.metadata_key).value(), v.version_id,
                     v.size, v.version});
    }
    std::ranges::sort(out, {}, &RestoreFileSelection::file_path);
    return out;
  }

  // Filled by SetUp for Kind::Sftp alone; code that dereferences it must stay inside branches for
  // that kind.
  std::optional<test::SftpPeer> sftp;
  test::GoogleDouble google;
  test::MicrosoftDouble ms;
  test::FakeBrowser browser;
  // Members are initialized in declaration order, so google and ms must stay above the variables
  // that read their client ids. All three are set during construction, before SetUp creates the
  // shell.
  ScopedEnv google_id{"GOOGLE_CLIENT_ID", google.client_id()};
  ScopedEnv google_secret{"GOOGLE_CLIENT_SECRET", google.client_secret()};
  ScopedEnv onedrive_id{"ONEDRIVE_CLIENT_ID", ms.client_id()};
  test::TempDir dir;
};

TEST_P(StorageEndToEnd, AddedStorageServesABackupAndABitExactRestore) {
  sign_in();
  SecretKey dek = unlock();
  Uuid device = register_device();
  fs::path src = dir / "source";
  test::write_file(src / "empty.txt", "");
  // 2'097'153 is 2 × 1,048,576 + 1, so the file runs a single byte over the 2 MiB boundary and its
  // last piece is one byte long. The empty file above covers the opposite end, and the next one
  // adds a subdirectory.
  test::write_random_file(src / "one byte past a chunk.bin", 2'097'153, 7);
  test::write_file(src / "Ünïcödé/ça va.txt", "non-ASCII names\n");

  // Opened before add_storage so that the credentials sent there, and the tokens issued from there
  // on, fall inside the captured text.
  log::ScopedCapture capture;
  Uuid storage = add_storage();
  // The two ids stand between literal quotes, as a hyphenated Uuid needs no escaping; the path
  // goes through json_text.
  auto config_out = shell->invoke("create_backup_config", R"({"request":{"storage_id":")" + storage.to_string() +
                                                              R"(","display_name":"Documents","local_device_id":")" +
                                                              device.to_string() + R"(","source_directory":)" +
                                                              json_text(src.string()) + "}}");
  Uuid config = Uuid::parse_hyphenated(test::reply_id(config_out)).value();

  auto keys = app().state.keys->get().value();
  // Built from the same routes the commands use, and passed to both jobs, so backup and restore
  // talk to the peer or double that add_storage registered.
  StorageFactory storages = routed_storage_factory(peer_routes(app().shell));
  auto backup = start_backup_job(*app().state.services, keys.dek, keys.derived_keys, device, config,
                                 {.storage_factory = storages});
  // Drains the job until receive() yields nothing, so the backup has ended before backed_up asks
  // the service for its files.
  std::vector<api::BackupResult> records;
  while (auto r = backup.receive()) records.push_back(std::move(*r));
  auto completed = test::records_of<api::BackupResult::Completed>(records);
  // Exactly one Completed record is required; on failure the last record is printed, which tells
  // how the job ended instead.
  ASSERT_EQ(completed.size(), 1u) << json::to_json(records.back());
  EXPECT_EQ(completed[0].total_files, 3u);

  auto selections = backed_up(config, keys.derived_keys);
  ASSERT_EQ(selections.size(), 3u);
  fs::path restored = dir / "restored";
  // Gets a clone of the key, so keys keeps its own. The target is a sibling of the source, which
  // therefore stays untouched for the comparison.
  auto restore =
      start_restore_job(*app().state.services, keys.dek.clone(), config, selections,
                        {.kind = api::RestoreDestination::Kind::CustomPath, .custom_path = restored.string()},
                        api::OverwriteBehavior::Overwrite, storages);
  std::vector<api::RestoreResult> restore_records;
  while (auto r = restore.receive()) restore_records.push_back(std::move(*r));
  ASSERT_EQ(test::record_name(restore_records.back()), "Completed") << json::to_json(restore_records.back());
  // Compares the two trees as a whole, so a missing, extra or altered file fails the test.
  EXPECT_EQ(test::tree_digests(restored), test::tree_digests(src));

  // Nothing secret in the whole flow's log, at any level or in any span.
  std::vector<std::string> secrets;
  // A slice from inside the key file still matches if the log holds the key without its first line
  // or its end.
  if (GetParam() == Kind::Sftp) secrets.push_back(test::read_file(sftp->key_ed25519).substr(40, 40));
  if (GetParam() == Kind::GoogleDrive) {
    secrets.push_back(google.client_secret());
    // Token lists are read after both jobs, so tokens issued by a refresh during backup or restore
    // are searched for too.
    for (const auto& t : google.refresh_tokens_issued()) secrets.push_back(t);
    for (const auto& t : google.access_tokens_issued()) secrets.push_back(t);
  }
  if (GetParam() == Kind::OneDrive) {
    for (const auto& t : ms.refresh_tokens_issued()) secrets.push_back(t);
    for (const auto& t : ms.access_tokens_issued()) secrets.push_back(t);
  }
  std::string logged = capture.text();
  // Without this, an empty capture would let every search below pass.
  EXPECT_FALSE(logged.empty());
  // Compares positions, so a failure prints an offset and not the secret itself.
  for (const auto& secret : secrets) EXPECT_EQ(logged.find(secret), std::string::npos) << "a secret was logged";
}

// A new Kind must be added here as well as in kNames, SetUp and add_storage.
INSTANTIATE_TEST_SUITE_P(EveryAddCommand, StorageEndToEnd,
                         testing::Values(Kind::LocalFolder, Kind::S3, Kind::Sftp, Kind::GoogleDrive, Kind::OneDrive),
                         kind_name);

}  // namespace
}  // namespace vm::desktop
