// Opening a restored file through the dispatcher: the local road, the stored storage's
// credentials, and the storages that can and cannot show a file.
#include <gtest/gtest.h>

#include "domain/encryption.h"
#include "log/log.h"
#include "support/backup/backup_setup.h"
#include "support/desktop/job_fixture.h"
#include "support/processes/scoped_env.h"
#include "support/storages/google_drive_double.h"
#include "support/storages/onedrive_double.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;

// Sends open_restored_file to the test shell and checks either what reaches the recording opener
// or which error comes back. The requests are JSON built by args and in_storage, and they take one
// of two roads: a path on this machine, or a key inside a configured storage. The second road
// needs an unlocked encryption key, so tests that get as far as a storage call ready() first. The
// opener notes path: entries for files and url: entries for provider pages, and its record grows
// across the calls of one test. The drive fixture builds on the first one and starts its provider
// doubles before the shell is set up, so that their endpoints can be routed in.
class OpenRestoredFileTest : public JobCommandsTest {
 protected:
  // An absent storage id becomes a bare JSON null, without quotes. The path goes through the JSON
  // writer, so a key such as a\..\..\b arrives with its backslashes intact, while the type is
  // pasted in raw and must need no escaping.
  static std::string args(const std::string& type, const std::optional<Uuid>& storage_id, const std::string& path) {
    return R"({"destination_type":")" + type + R"(","destination_storage_id":)" +
           (storage_id ? "\"" + storage_id->to_string() + "\"" : std::string("null")) + R"(,"destination_path":)" +
           json::to_json(path) + "}";
  }
  std::string in_storage(const Uuid& id, const std::string& key) { return args("configured_storage", id, key); }
  // A storage whose stored config is `config` exactly, registered at the service.
  Uuid storage_with_config(const Base64EncryptedData& stored) {
    // The storage is created at the service directly, since a config that cannot be decrypted or
    // parsed is exactly what some cases need.
    auto id = app().state.services->remote_storage_api.create(
        {.name = "odd", .storage_type = api::RemoteStorageType::LocalFilesystem, .config = stored});
    // The helper returns a value, so GoogleTest's ASSERT macros cannot be used here; throwing
    // fails the test with the service's reason.
    if (!id) throw std::runtime_error(id.error().to_string());
    return id->id;
  }
  // The text is not checked to be credentials, and the key is the caller's choice: another key
  // gives a config that fails at decryption, the test's own dek one that decrypts and fails only
  // when it is parsed.
  Base64EncryptedData sealed(std::string_view plaintext, const SecretKey& key) {
    return encrypt_bytes(as_bytes(plaintext), key.span()).value().to_base64();
  }
  // Returns the whole record since the shell was made, so a test compares either the full list or
  // just its last entry.
  std::vector<std::string> opened() { return shell->opener().calls(); }
};

// The path comes from the service's record: only a regular file below the folder the
// restore wrote into opens, reached without a link below it; the key is never needed.
TEST_F(OpenRestoredFileTest, TheLocalRoadOpensOnlyARegularFileBelowTheRestoresFolder) {
  // The folder elsewhere is a sibling of restored and holds a real file, so a path that climbs out
  // or follows a link ends at something that exists. A refusal therefore comes from the rule under
  // test and not from a missing file.
  TempDir td;
  const fs::path restored = td / "restored", home = td / "home";
  test::write_file(restored / "a/report.pdf", "r");
  test::write_file(td / "elsewhere/x.pdf", "x");
  // The link stands in the middle of folder/link/x.pdf, which is refused for its way; the link
  // made next is the last part of its path and is refused for not being a regular file.
  fs::create_directory_symlink(td / "elsewhere", restored / "link");
  fs::create_symlink(td / "elsewhere/x.pdf", restored / "a/file-link.pdf");
  fs::create_directories(restored / "sub");
  test::write_file(home / "Downloads/got.pdf", "g");
  // The download folder has to be home/Downloads. With XDG_CONFIG_HOME unset, a setting inherited
  // from the developer's session cannot lead the lookup away from the temporary HOME.
  test::ScopedEnv home_env("HOME", home.string()), config_env("XDG_CONFIG_HOME", std::nullopt);
  // Without a prefix the field is left out altogether rather than sent as null, which is how the
  // row with an unknown restore folder is made.
  auto with_prefix = [](std::string type, const std::string& path, std::optional<std::string> prefix) {
    std::string a = R"({"destination_type":)" + json::to_json(type) + R"(,"destination_path":)" + json::to_json(path);
    if (prefix) a += R"(,"destination_prefix":)" + json::to_json(*prefix);
    return a + "}";
  };
  // The refusal is a fragment looked for anywhere in the message, after its fixed beginning.
  struct Case {
    std::string type, path;
    std::optional<std::string> prefix;
    std::string refusal;         // empty: opened
    std::string opened_as = {};  // when not the path given
  };
  const std::string folder = restored.string();
  // Relative paths depend on the type: a/report.pdf is joined to the prefix for custom_path,
  // got.pdf to the download folder, and original_path has no folder to join, so it is refused.
  // From home/Downloads, ../restored/a/report.pdf leads to home/restored, which is outside. An
  // original_path needs no prefix, yet a link on its way is still refused. The last row shows that
  // the type is matched with its case.
  const Case cases[] = {
      {"custom_path", folder + "/a/report.pdf", folder, ""},
      {"download_folder", (home / "Downloads/got.pdf").string(), std::nullopt, ""},
      {"original_path", folder + "/a/report.pdf", std::nullopt, ""},
      {"custom_path", (td / "elsewhere/x.pdf").string(), folder, "outside the folder"},
      {"download_folder", folder + "/a/report.pdf", std::nullopt, "outside the folder"},
      {"custom_path", folder + "/link/x.pdf", folder, "a link or a file on the way"},
      {"original_path", folder + "/link/x.pdf", std::nullopt, "a link or a file on the way"},
      {"custom_path", folder + "/a/file-link.pdf", folder, "not a regular file"},
      {"custom_path", folder + "/sub", folder, "not a regular file"},
      {"custom_path", folder + "/a/../../elsewhere/x.pdf", folder, "not a plain path"},
      {"custom_path", "a/report.pdf", folder, "", folder + "/a/report.pdf"},
      {"download_folder", "got.pdf", std::nullopt, "", (home / "Downloads/got.pdf").string()},
      {"original_path", "a/report.pdf", std::nullopt, "not an absolute path"},
      {"download_folder", "../restored/a/report.pdf", std::nullopt, "outside the folder"},
      {"custom_path", folder + "/a/report.pdf", std::nullopt, "the restore's folder is not known"},
      {"Configured_Storage", folder + "/a/report.pdf", folder, "unknown destination type Configured_Storage"},
  };
  // Collects the expected opener entries of the accepted rows only, in table order, so the one
  // comparison after the loop also proves that no refused row reached the opener.
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.path);
    auto out = shell->invoke("open_restored_file", with_prefix(c.type, c.path, c.prefix));
    if (c.refusal.empty()) {
      EXPECT_EQ(out.json, "null");
      want.push_back("path:" + (c.opened_as.empty() ? c.path : c.opened_as));
    } else {
      // These two stop the test at once, because the lines after them dereference the command
      // error.
      ASSERT_FALSE(out.ok);
      ASSERT_TRUE(out.command_error());
      EXPECT_TRUE(out.command_error()->message().starts_with("Cannot open restored file: ")) << out.json;
      EXPECT_NE(out.command_error()->message().find(c.refusal), std::string::npos) << out.json;
    }
  }
  EXPECT_EQ(opened(), want);
  // A failure of the opener itself carries the same beginning as a refusal. It comes after the
  // comparison of the record, so it does not matter there whether a failing call is noted.
  shell->opener().failures().fail_next("no such program");
  expect_rejected(shell->invoke("open_restored_file", with_prefix("custom_path", folder + "/a/report.pdf", folder)),
                  "internal", "Cannot open restored file: no such program");
  // Covers every call above: the local road decides from the arguments and the disk alone.
  EXPECT_TRUE(service.http().requests().empty());
}

// The key stays locked here because ready() is not called. Both faults are present in the first
// two requests, and the answer names the missing id, which fixes the order of the checks; a field
// left out and an explicit null count the same.
TEST_F(OpenRestoredFileTest, TheStorageRoadNeedsTheStorageIdBeforeTheKey) {
  log::ScopedCapture log;
  for (std::string a :
       {R"({"destination_type":"configured_storage","destination_path":"k"})",
        R"({"destination_type":"configured_storage","destination_storage_id":null,"destination_path":"k"})"})
    expect_rejected(shell->invoke("open_restored_file", a), "internal",
                    "Restore report is missing the destination storage id");
  // Must stand before the next call, since the capture keeps growing: a missing id is an ordinary
  // error, while a locked key is logged as an expected state.
  EXPECT_FALSE(log.contains("Command skipped"));
  // A random id is enough, because the locked key is noticed before the service is asked; the
  // empty request log below confirms it.
  expect_rejected(shell->invoke("open_restored_file", in_storage(Uuid::new_v4(), "k")), "internal",
                  "Encryption not unlocked. Please enter your encryption password first.");
  EXPECT_TRUE(log.contains("Command skipped (expected state)"));
  EXPECT_TRUE(service.http().requests().empty());
  EXPECT_TRUE(opened().empty());
}

// The rows follow the steps of reading a storage: fetch the record, decode its config, decrypt it,
// parse the credentials, then ask whether the provider can show a file. Each row passes the steps
// before its own, so its message tells which step failed.
TEST_F(OpenRestoredFileTest, AStorageThatCannotBeReadIsReportedWithItsStep) {
  ready();
  TempDir other;
  SecretKey other_key = generate_key();
  struct Case {
    const char* name;
    Uuid storage;
    std::string code, message;
    // Runs right before the row's command. The default is an empty lambda and not an empty
    // std::function, because calling the latter would throw.
    std::function<void()> before = [] {};
  };
  // The service keeps only Base64 configs; one damaged on the way shows as its reply.
  auto not_base64 = [&] {
    // The genuine record is fetched first, as this call uses the same endpoint and would otherwise
    // take the prepared reply itself. Only the nonce is changed, to characters outside the Base64
    // alphabet, so the failure is tied to that field.
    auto record = app().state.services->remote_storage_api.get(storage).value();
    record.storage.config.nonce = "!!";
    serve_once("POST", "/api/remote_storage/get", json::to_json(record));
  };
  // Building the table already registers storages, which needs the dek that ready() has set. The
  // damaged reply is only prepared by its row's before step, so it cannot be used up by an earlier
  // row.
  const std::vector<Case> cases = {
      {"unknown to the service", Uuid::new_v4(), "internal",
       "Failed to fetch storage: The requested remote storage was not found."},
      {"not Base64", storage, "internal",
       "Failed to parse encrypted config: Internal error: failed to decode base64 nonce", not_base64},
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
                                 {api::SftpCredentials{.host = "h", .username = "u", .remote_root_path = "/r"}},
                                 "SFTP"),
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
  // Drops the requests made by ready(), so that the count below belongs to this command alone.
  service.http().clear_log();
  EXPECT_EQ(shell->invoke("open_restored_file", in_storage(storage, key)).json, "null");
  // The key is joined to the storage's folder as it is, with the space in the file name unescaped.
  EXPECT_EQ(opened(), std::vector<std::string>{"path:" + (store / key).string()});
  // The service was asked for the storage and nothing else.
  ASSERT_EQ(service.http().requests().size(), 1u);
  EXPECT_EQ(service.http().requests()[0].path, "/api/remote_storage/get");
}

// A key that would leave the storage's folder never reaches the opener.
TEST_F(OpenRestoredFileTest, S3AKeyOutsideTheLocalStorageFolderIsRefused) {
  ready();
  // The second key goes two folders down and three up, ending one level above the storage folder.
  // Others would not leave it by that count, but are refused for an empty segment, a trailing
  // slash or having no text; the last one uses backslashes, which separate folders on Windows.
  for (std::string key : {"../../etc/passwd", "vaultmere-restored/u/../../../x", "/etc/passwd", "vaultmere-restored//x",
                          "vaultmere-restored/u/", "", "a\\..\\..\\b"}) {
    SCOPED_TRACE(key);
    // The message repeats the key unchanged, so the empty key leaves two spaces in a row.
    expect_rejected(shell->invoke("open_restored_file", in_storage(storage, key)), "internal",
                    "Cannot open restored file: " + key + " is not a path inside the storage folder");
  }
  EXPECT_TRUE(opened().empty());
}

// The cloud drives show a restored file on their own pages: the command asks the provider
// for the page's address and opens it in the browser.
class OpenRestoredFileOnDrivesTest : public OpenRestoredFileTest {
 protected:
  // The order matters: the doubles have to be listening before the base set-up asks for their
  // endpoints, and ready() needs the finished shell. The backup folder made last serves as the
  // root of the Google storages.
  void SetUp() override {
    google.start();
    ms.start();
    OpenRestoredFileTest::SetUp();
    ready();
    root = google.add_folder("Vaultmere Backups", google.drive_root_id());
  }
  void before_set_up(desktop::HeadlessShell& s) override {
    s.peer_routes().google = google_endpoints(google);
    s.peer_routes().microsoft = microsoft_endpoints(ms);
  }
  Uuid add_google_storage() {
    return register_storage_for_test(*app().state.services, dek, {google_drive_credentials(google, root)}, "Drive");
  }
  Uuid add_onedrive_storage() {
    return register_storage_for_test(*app().state.services, dek, {onedrive_credentials(ms)}, "OneDrive");
  }
  // Gives the form the drive adaptors accept: the fixed first folder, the user's id, then the path
  // of the file.
  std::string key(const std::string& rest) { return "vaultmere-restored/" + user_id + "/" + rest; }

  GoogleDouble google;
  MicrosoftDouble ms;
  std::string root;
};

TEST_F(OpenRestoredFileOnDrivesTest, GoogleDriveOpensTheFilesPage) {
  Uuid drive = add_google_storage();
  // Read from the inside out: each call returns the id of the folder it made, which is the parent
  // of the next. The chain mirrors the key, one folder for each segment, because Drive finds
  // children by their parent's id and not by a path.
  auto folder = google.add_folder("taxes", google.add_folder(user_id, google.add_folder("vaultmere-restored", root)));
  auto file = google.add_file("2024.pdf", folder, "pdf");
  const std::string page = google.drive_api_base_url() + "/file/d/" + file + "/view?usp=drivesdk";
  EXPECT_EQ(shell->invoke("open_restored_file", in_storage(drive, key("taxes/2024.pdf"))).json, "null");
  EXPECT_EQ(opened(), std::vector<std::string>{"url:" + page});

  // The access token lapses between the adaptor's making and the lookups: one warning, one
  // refresh and one repetition for each of the two lookups.
  for (auto [after, warning] :
       std::vector<std::pair<int, std::string>>{{0, "Google Drive 401 resolving restored folder — refreshing token"},
                                                {3, "Google Drive 401 — refreshing access token"}}) {
    SCOPED_TRACE(warning);
    // The key has three folders, each taking one listing. With after = 0 the fault meets the first
    // of them; with after = 3 those three pass and it meets the fourth, which looks for the file
    // itself. That is why the warnings differ.
    google.server().add_fault("GET", "/drive/v3/files", {.status = 401, .body = "{}", .after = after});
    // A new capture in each round, so the first round's warning cannot satisfy the second.
    log::ScopedCapture log;
    EXPECT_EQ(shell->invoke("open_restored_file", in_storage(drive, key("taxes/2024.pdf"))).json, "null");
    EXPECT_TRUE(log.contains("[vaultmere_core::adapters::google_drive_storage_adaptor][WARN] " + warning))
        << log.text();
    EXPECT_EQ(opened().back(), "url:" + page);
  }
}

TEST_F(OpenRestoredFileOnDrivesTest, GoogleDriveFailuresKeepTheirKind) {
  Uuid drive = add_google_storage();
  // Folders that do not exist are made on the way, then the file is not there.
  expect_rejected(shell->invoke("open_restored_file", in_storage(drive, key("new/gone.pdf"))), "not_found",
                  "Google Drive object not found");
  // The failed command leaves the folder behind.
  EXPECT_TRUE(google.at_path(root, {"vaultmere-restored", user_id, "new"}));
  // A key of another form is refused before any Drive request, after the adaptor's sign-in.
  google.server().clear_log();
  // Only two segments: the part after the user's id, which would name a file, is absent.
  const std::string two = "vaultmere-restored/" + user_id;
  expect_rejected(shell->invoke("open_restored_file", in_storage(drive, two)), "internal",
                  "Google Drive error: invalid restored file key (expected vaultmere-restored/{user_id}/...): " + two);
  EXPECT_EQ(google.server().count("GET", "/drive/v3/files"), 0u);

  // A sign-in the provider no longer accepts; the storage's status is left as it is.
  Uuid lapsed = add_google_storage();
  // In OAuth, invalid_grant means that the refresh token itself is no longer accepted, so a retry
  // cannot help and the error names the storage.
  google.server().add_fault("POST", "/token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
  expect_rejected(shell->invoke("open_restored_file", in_storage(lapsed, key("taxes/2024.pdf"))), "unauthorized",
                  "Auth token expired for storage " + lapsed.to_string());
  EXPECT_EQ(service.http().count("POST", "/api/remote_storage/update_status"), 0u);
  EXPECT_TRUE(opened().empty());
}

TEST_F(OpenRestoredFileOnDrivesTest, OneDriveOpensTheItemsPage) {
  Uuid drive = add_onedrive_storage();
  // Unlike the Google double, this one takes the whole key as a path, with no chain of folder ids
  // to build.
  ms.put_file(key("Docs/My File.txt"), "restored");
  auto item = ms.item(key("Docs/My File.txt"));
  ASSERT_TRUE(item);
  const std::string page = ms.graph_origin() + "/personal/items/" + item->id;
  EXPECT_EQ(shell->invoke("open_restored_file", in_storage(drive, key("Docs/My File.txt"))).json, "null");
  EXPECT_EQ(opened(), std::vector<std::string>{"url:" + page});

  // The fault sits on the path of this one item, so it meets the lookup of the file; the refresh
  // and the repeated lookup then yield the same page.
  ms.server().add_fault("GET", "/v1.0/me/drive/special/approot:/" + key("Docs/My File.txt"),
                        {.status = 401, .body = "{}"});
  log::ScopedCapture log;
  EXPECT_EQ(shell->invoke("open_restored_file", in_storage(drive, key("Docs/My File.txt"))).json, "null");
  EXPECT_TRUE(
      log.contains("[vaultmere_core::adapters::onedrive_storage_adaptor][WARN] Microsoft OneDrive 401 — "
                   "refreshing access token"))
      << log.text();
  EXPECT_EQ(opened().back(), "url:" + page);

  expect_rejected(shell->invoke("open_restored_file", in_storage(drive, key("Docs/gone.txt"))), "not_found",
                  "Microsoft OneDrive object not found");
  // Only the code and the beginning of the message are fixed here; what follows is left open.
  auto bad = shell->invoke("open_restored_file", in_storage(drive, "vaultmere-restored/" + user_id));
  ASSERT_TRUE(bad.command_error()) << bad.json;
  EXPECT_EQ(bad.command_error()->code(), "internal");
  EXPECT_TRUE(bad.command_error()->message().starts_with("Microsoft OneDrive error: invalid OneDrive object key"))
      << bad.json;
}

}  // namespace
}  // namespace vm::test
