// The Google Drive and OneDrive storage commands by name through the router: the headless
// opener hands the sign-in page to the fake browser, which plays the user at the Google and
// Microsoft doubles; the storage lands at the service double encrypted under the key. The
// re-authorisations read the stored credentials back, refuse broken or foreign ones before
// any browser opens, and send the renewed ones.
#include <gtest/gtest.h>

#include "commands/credentials/storage_registration.h"

#include <future>
#include <thread>

#include "commands/drive_storage_commands.h"
#include "domain/hash.h"
#include "doubles/common/fake_browser.h"
#include "doubles/google/google_double.h"
#include "log/log.h"
#include "sign_in/google_auth.h"
#include "support/backup/backup_setup.h"
#include "support/desktop/headless_app.h"
#include "support/desktop/stored_storage.h"
#include "support/processes/scoped_env.h"
#include "support/storages/onedrive_double.h"

namespace vm::desktop {
namespace {

using test::FakeBrowser;
using test::json_text;
using test::reply_id;
using test::ScopedEnv;
using test::stored_plaintext;

using test::kLocked;

// The fallback applies in just two of the five cases: the variable is unset, or its bytes are not
// valid UTF-8 (0xff can start no UTF-8 sequence). An empty value counts as set and comes back
// empty, and " id " keeps its spaces, so a caller that dislikes blanks must judge them itself.
TEST(SettingOr, SetAndUnicodeIsUsedAsItIsElseTheFallback) {
  const char* name = "VAULTMERE_TEST_SETTING";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "built-in"}, {"\xff\xfe", "built-in"}, {"", ""}, {" id ", " id "}, {"ü", "ü"}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env(name, value);
    EXPECT_EQ(setting_or(name, "built-in"), expected) << value.value_or("(unset)");
  }
}

class DriveStorageCommands : public test::HeadlessAppTest {
 protected:
  // The doubles must be running before the base set-up, because before_set_up asks them for the
  // base URLs it puts into the routes. The browser comes last, since the opener is reached through
  // the shell that the base set-up provides.
  void SetUp() override {
    google.start();
    ms.start();
    test::HeadlessAppTest::SetUp();
    shell->opener().set_browser(browser);
  }
  // Points both sign-ins at the doubles, so the commands run their real flow without leaving the
  // machine. The twenty seconds bound a sign-in whose answer is lost; the last test shortens them
  // to two because there the timeout is the wanted outcome.
  void before_set_up(HeadlessShell& s) override {
    s.peer_routes().google = {.accounts_base = google.accounts_base_url(),
                              .oauth_token_base = google.oauth_token_base_url(),
                              .api_base = google.drive_api_base_url()};
    s.peer_routes().microsoft = test::microsoft_endpoints(ms);
    s.peer_routes().sign_in_wait = std::chrono::seconds(20);
  }

  // The value() call makes a missing record fail the test at once, so callers can use the fields
  // without checking.
  test::StorageRecord record(const std::string& id) { return test::storage_record(service, user_id, id).value(); }
  int reauth_count(const Uuid& id) { return record(id.to_string()).reauth_count; }
  std::size_t calls(std::string_view path) { return service.http().count("POST", path); }

  // A storage at the service holding `credentials` under `dek`.
  Uuid store(const SecretKey& dek, const api::StorageCredentials& credentials) {
    // Registers through the test helper instead of an add command, so no sign-in takes place and
    // `browser` has still opened nothing when a test goes on to check that.
    return test::register_storage_for_test(*app().state.services, dek, credentials, "Drive");
  }
  // The next fetch answers with this config, which the service itself would not have taken.
  void serve_once(const Uuid& id, const Base64EncryptedData& config) {
    api::GetRemoteStorageResponse reply;
    reply.storage.id = id;
    // The reply is labelled GoogleDrive whatever the config holds. A refusal of an S3 or OneDrive
    // config must therefore come from the decrypted credentials, not from this field.
    reply.storage.storage_type = api::RemoteStorageType::GoogleDrive;
    reply.storage.config = config;
    service.http().add_fault("POST", "/api/remote_storage/get", {.status = 200, .body = json::to_json(reply)});
  }
  // The token, folder and email differ from what a sign-in at the double yields, so a test can
  // tell kept fields from renewed ones. The default account id is the double's own, which lets the
  // account check pass unless a test changes either side.
  api::GoogleDriveCredentials stored_google(std::optional<std::string> google_user_id = test::GoogleAccount{}.id,
                                            std::optional<std::string> email = "old@example.com") const {
    return {.client_id = google.client_id(),
            .client_secret = SecretText(google.client_secret()),
            .refresh_token = SecretText("rt.old-marker"),
            .root_folder_id = "the-folder-it-was-made-with",
            .google_user_id = std::move(google_user_id),
            .google_user_email = std::move(email)};
  }
  InvokeOutcome reauth_google(const Uuid& id) {
    return shell->invoke("reauth_google_drive_storage", R"({"storage_id":")" + id.to_string() + R"("})");
  }
  InvokeOutcome add_google(std::string_view name) {
    // json_text supplies the quotes as well as the escaping, so the name goes in bare here. The
    // storage id above is quoted by hand, as a UUID's text holds nothing to escape.
    return shell->invoke("add_google_drive_storage", R"({"storage_name":)" + json_text(name) + "}");
  }

  // The doubles must stay declared above the environment settings: members are initialised in
  // order of declaration, and the settings below read the doubles' client ids and secret.
  test::GoogleDouble google;
  test::MicrosoftDouble ms;
  FakeBrowser browser;
  ScopedEnv google_id{"GOOGLE_CLIENT_ID", google.client_id()};
  ScopedEnv google_secret{"GOOGLE_CLIENT_SECRET", google.client_secret()};
  ScopedEnv onedrive_id{"ONEDRIVE_CLIENT_ID", ms.client_id()};
  // An empty optional unsets the variable, so a tenant or redirect address configured on the
  // developer's machine cannot change what these tests see.
  ScopedEnv onedrive_tenant{"ONEDRIVE_TENANT", std::nullopt};
  ScopedEnv onedrive_redirect{"ONEDRIVE_REDIRECT_URI", std::nullopt};
};

TEST_F(DriveStorageCommands, AddGoogleDriveStorageSignsInThenStoresTheCredentialsEncrypted) {
  sign_in();
  SecretKey dek = unlock();
  log::ScopedCapture capture;
  // The name goes to the service as given; the service decides what it takes.
  EXPECT_EQ(add_google("").command_error(), CommandError::validation("name must not be blank"));
  auto out = add_google(" My Drive ");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_TRUE(browser.wait().url.starts_with(google.accounts_base_url() + "/o/oauth2/v2/auth?"));
  auto stored = record(reply_id(out));
  EXPECT_EQ(stored.name, " My Drive ");
  EXPECT_EQ(stored.storage_type, "GoogleDrive");
  auto folder = google.find(google.drive_root_id(), "Vaultmere Backups");
  // One folder, although two adds ran. The refused first add had to know its folder id before it
  // could send encrypted credentials to the service, so the second add found that folder again and
  // did not make another.
  ASSERT_EQ(folder.size(), 1u);
  // The refused add went through a sign-in too, so the last token issued is the one that belongs
  // to this storage.
  std::string refresh = google.refresh_tokens_issued().back();
  // Comparing the whole plaintext pins the field names and their order as well as the values.
  // Stored configs are read back by the re-authorisations, so a renamed field would matter to
  // storages that already exist.
  EXPECT_EQ(stored_plaintext(stored, dek),
            R"({"GoogleDrive":{"client_id":)" + json_text(google.client_id()) + R"(,"client_secret":)" +
                json_text(google.client_secret()) + R"(,"refresh_token":)" + json_text(refresh) +
                R"(,"root_folder_id":)" + json_text(folder[0].id) +
                R"(,"google_user_id":"104938271650938475610","google_user_email":"drive.owner@example.com"}})");
  EXPECT_TRUE(capture.contains("Starting Google Drive storage setup: "));
  EXPECT_FALSE(capture.contains(google.client_secret()));
  EXPECT_FALSE(capture.contains(refresh));
}

TEST_F(DriveStorageCommands, AddersJudgeTheKeyOnlyAfterTheSignIn) {
  sign_in();
  for (const char* command : {"add_google_drive_storage", "add_onedrive_storage"}) {
    SCOPED_TRACE(command);
    // A new browser for each command, so that wait() reports this command's visit and not the one
    // before it.
    FakeBrowser visit;
    shell->opener().set_browser(visit);
    auto out = shell->invoke(command, R"({"storage_name":"Drive"})");
    // Only sign_in() ran, so the key cell is still locked. The 200 in the loopback reply below
    // shows that the page had been answered before this refusal, which places the key check after
    // the sign-in.
    EXPECT_EQ(out.command_error(), CommandError::internal(kLocked));
    EXPECT_NE(visit.wait().loopback_reply.find("200"), std::string::npos) << "the sign-in ran to its end";
  }
  EXPECT_EQ(calls("/api/remote_storage/create"), 0u);
}

// S17: the client is a build setting, empty by default; an empty or missing one is refused
// by the sign-in before anything opens.
TEST_F(DriveStorageCommands, S17GoogleClientComesFromTheEnvironmentOrTheBuild) {
  sign_in();
  unlock();
  // Set but empty is not the same as unset: the empty id is used as it stands and does not fall
  // back to the build's, so this refusal is expected in every build.
  google_id.set("");
  auto empty = add_google("Drive");
  EXPECT_EQ(empty.command_error(),
            CommandError::internal("Google sign-in is not configured: no OAuth client id (set GOOGLE_CLIENT_ID, or "
                                   "build with VAULTMERE_GOOGLE_CLIENT_ID)"));
  google_id.set(std::nullopt);
  // The secret is unset together with the id, so that a build's own client id is not paired with
  // the double's secret.
  google_secret.set(std::nullopt);
  auto unset = add_google("Drive");
  // What an unset id leads to depends on the build. Without a built-in id the refusal is the same
  // as for an empty one; with one, the test checks only that a page opened with a client id. No
  // storage is created either way.
  if (builtin_google_client_id().empty()) {
    EXPECT_EQ(unset.command_error(), empty.command_error());
    EXPECT_TRUE(browser.urls_opened().empty());
  } else {
    EXPECT_NE(browser.wait().url.find("client_id="), std::string::npos);
  }
  EXPECT_EQ(calls("/api/remote_storage/create"), 0u);
}

TEST_F(DriveStorageCommands, ReauthGoogleKeepsClientAndFolderAndTakesTheNewToken) {
  sign_in();
  SecretKey dek = unlock();
  Uuid id = store(dek, {stored_google()});
  std::string before = record(id.to_string()).config.ciphertext;
  log::ScopedCapture capture;
  auto out = reauth_google(id);
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, R"({"success":true})");
  EXPECT_EQ(reauth_count(id), 1);
  EXPECT_NE(record(id.to_string()).config.ciphertext, before);
  std::string refresh = google.refresh_tokens_issued().back();
  EXPECT_EQ(stored_plaintext(record(id.to_string()), dek),
            R"({"GoogleDrive":{"client_id":)" + json_text(google.client_id()) + R"(,"client_secret":)" +
                json_text(google.client_secret()) + R"(,"refresh_token":)" + json_text(refresh) +
                R"(,"root_folder_id":"the-folder-it-was-made-with","google_user_id":"104938271650938475610",)"
                R"("google_user_email":"drive.owner@example.com"}})");
  EXPECT_TRUE(capture.contains("Starting Google Drive reauth for storage: " + id.to_string()));
  EXPECT_TRUE(capture.contains("Google Drive storage reauth successful"));
  // The reauth request carries the whole renewal; no separate status update goes with it.
  EXPECT_EQ(calls("/api/remote_storage/update_status"), 0u);
  EXPECT_FALSE(capture.contains(refresh));
  EXPECT_FALSE(capture.contains("rt.old-marker"));
}

// Accounts are compared by id, and the emails serve only the message. A stored
// 104938271650938475610 against a signed-in "another-account" is refused and nothing is sent. A
// storage without a stored id has nothing to compare, so it accepts the account and takes over its
// id and email.
TEST_F(DriveStorageCommands, ReauthGoogleAccountRule) {
  sign_in();
  SecretKey dek = unlock();
  google.set_consenting_account({.id = "another-account", .email = "other@example.com"});
  struct Case {
    const char* name;
    std::optional<std::string> stored_id, stored_email;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"another account", "104938271650938475610", "old@example.com",
       "Different Google account detected. Expected account: old@example.com but got: other@example.com. Please "
       "sign in with the same Google account to prevent data loss."},
      {"another account, stored email unknown", "104938271650938475610", std::nullopt,
       "Different Google account detected. Expected account: unknown but got: other@example.com. Please sign in "
       "with the same Google account to prevent data loss."},
      {"no stored account: any passes", std::nullopt, "old@example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own storage, so its reauth count starts from zero and an earlier case
    // cannot hide a wrong send.
    Uuid id = store(dek, {stored_google(c.stored_id, c.stored_email)});
    auto out = reauth_google(id);
    if (c.refusal) {
      EXPECT_EQ(out.command_error(), CommandError::internal(*c.refusal));
      EXPECT_EQ(reauth_count(id), 0);
    } else {
      ASSERT_TRUE(out.ok) << out.json;
      auto renewed = json::from_json_text<api::StorageCredentials>(stored_plaintext(record(id.to_string()), dek));
      auto creds = std::get<api::GoogleDriveCredentials>(renewed.value().value);
      EXPECT_EQ(creds.google_user_id, "another-account");
      EXPECT_EQ(creds.google_user_email, "other@example.com");
    }
  }
}

// Stored configurations that cannot be a Google Drive's: refused with their own text before
// any browser opens, and nothing sent back.
TEST_F(DriveStorageCommands, BrokenOrForeignStoredConfigsAreRefusedBeforeTheBrowser) {
  sign_in();
  SecretKey dek = unlock();
  Uuid id = store(dek, {stored_google()});
  // Seals any text under any key, which lets a case be wrong in exactly one layer while the layers
  // around it stay sound.
  auto seal = [&](std::string_view plaintext, const SecretKey& key) {
    return encrypt_bytes(as_bytes(plaintext), key.span()).value().to_base64();
  };
  auto short_nonce = seal(R"({"GoogleDrive":{}})", dek);
  // Sixteen Base64 characters with one of padding give 12 - 1 = 11 bytes. The text decodes
  // properly, so the case gets past the Base64 step and fails on the nonce length.
  short_nonce.nonce = "AAAAAAAAAAAAAAA=";  // 11 bytes
  SecretKey other = generate_key();
  struct Case {
    const char* name;
    Base64EncryptedData config;
    std::string message;
    bool prefix = false;
  };
  // The cases follow the order in which a config is opened: Base64, decryption, parsing of the
  // credentials, then their kind. The last three decrypt and parse well and are refused only
  // because they describe another sort of storage.
  const Case cases[] = {
      {"not Base64",
       {.nonce = "!!not base64!!", .ciphertext = "AAAA"},
       "Failed to parse encrypted config: Internal error: failed to decode base64 nonce"},
      {"under another key", seal(json::to_json(api::StorageCredentials{stored_google()}), other), "Encryption failed"},
      {"11-byte nonce", short_nonce, "Invalid nonce length", true},
      {"not credentials", seal(R"({"Dropbox":{}})", dek), "Failed to process data. Please try again."},
      {"S3", seal(json::to_json(api::StorageCredentials{api::S3Credentials{}}), dek),
       "Storage is not Google Drive — cannot reauth"},
      {"OneDrive", seal(json::to_json(api::StorageCredentials{test::onedrive_credentials(ms)}), dek),
       "Storage is not Google Drive — cannot reauth"},
      {"local folder", seal(R"({"LocalFilesystem":{"root_path":"/srv"}})", dek),
       "Storage is not Google Drive — cannot reauth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_once(id, c.config);
    auto out = reauth_google(id);
    // An ASSERT, because the lines below dereference the error and a command that succeeded has
    // none.
    ASSERT_TRUE(out.command_error()) << out.json;
    EXPECT_EQ(out.command_error()->kind(), CommandError::Kind::Internal);
    if (c.prefix)
      EXPECT_TRUE(out.command_error()->message().starts_with(c.message)) << out.json;
    else
      EXPECT_EQ(out.command_error()->message(), c.message);
  }
  EXPECT_TRUE(browser.urls_opened().empty());
  EXPECT_EQ(calls("/api/remote_storage/reauth"), 0u);
  EXPECT_EQ(reauth_count(id), 0);

  // Unlike the add commands, a re-authorisation needs the key from the start, to read the stored
  // credentials. With the cell cleared it is refused before the fetch, hence the empty request
  // log.
  app().state.keys->clear();
  service.http().clear_log();
  EXPECT_EQ(reauth_google(id).command_error(), CommandError::internal(kLocked));
  EXPECT_TRUE(service.http().requests().empty());
}

// Every service failure of the fetch and of the send reaches the window as internal, the
// service client's text inside.
TEST_F(DriveStorageCommands, ReauthServiceFailuresAreInternalWithTheClientText) {
  // Unlocking without signing in gets the command past the key check, so the failure seen next is
  // the missing session. The client raises it itself, without a request.
  SecretKey dek = unlock();
  Uuid unknown = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();
  EXPECT_EQ(reauth_google(unknown).command_error(),
            CommandError::internal("Failed to fetch storage: Invalid Url Not authenticated"))
      << "signed out";
  EXPECT_TRUE(service.http().requests().empty());

  sign_in();
  Uuid id = store(dek, {stored_google()});
  EXPECT_EQ(reauth_google(unknown).command_error(),
            CommandError::internal("Failed to fetch storage: The requested remote storage was not found."));
  struct Failure {
    const char* name;
    test::Fault fault;
    // A 401 makes the client try to renew its tokens. Only when that renewal fails as well does
    // the failure surface as an expired session, so this case has to break both.
    bool refresh_fails;
    std::string text;
  };
  const Failure failures[] = {
      {"404",
       {.status = 404, .body = R"({"type":"NotFound","data":{"resource":"storage"}})"},
       false,
       "The requested storage was not found."},
      {"401 after a failed refresh",
       {.status = 401, .body = R"({"type":"Unauthorized"})"},
       true,
       "Your session has expired. Please sign in again."},
      {"403",
       {.status = 403, .body = R"({"type":"Forbidden"})"},
       false,
       "You don't have permission to perform this action."},
      {"400", {.status = 400, .body = R"({"type":"Validation","data":{"message":"bad id"}})"}, false, "bad id"},
      {"409", {.status = 409, .body = R"({"type":"Conflict","data":{"message":"busy"}})"}, false, "busy"},
      {"500", {.status = 500, .body = R"({"type":"Internal"})"}, false, "Something went wrong. Please try again."},
      {"dropped connection", {.kind = test::Fault::Kind::Drop, .status = 200}, false, "transport error"},
  };
  // The same failures are tried on both requests, and only the prefix tells the window which one
  // failed. On the second path the fetch and the sign-in have already succeeded when the fault
  // strikes.
  for (const auto& [path, prefix] : {std::pair{"/api/remote_storage/get", "Failed to fetch storage: "},
                                     std::pair{"/api/remote_storage/reauth", "Failed to reauth storage: "}}) {
    for (const auto& f : failures) {
      SCOPED_TRACE(std::string(path) + " " + f.name);
      service.http().add_fault("POST", path, f.fault);
      if (f.refresh_fails) service.fail_next_refreshes(1);
      auto out = reauth_google(id);
      EXPECT_EQ(out.command_error(), CommandError::internal(prefix + f.text)) << out.json;
      service.http().clear_faults();
      // A refused renewal ends the session.
      if (f.refresh_fails) {
        sign_in_again_after_refusal(dek);
        continue;
      }
      // Fresh tokens are issued and stored after the other failures, so the next case starts from
      // a session the service knows.
      auto tokens = service.issue_tokens(user_id);
      app().state.services->user_api.connection().store_tokens(
          {SecretText(tokens.access_token), SecretText(tokens.refresh_token)});
    }
  }
  EXPECT_EQ(reauth_count(id), 0);
}

// S15: a re-authorisation the service did not take is no success.
TEST_F(DriveStorageCommands, S15ReauthAnsweredUnsuccessfulIsAFailure) {
  sign_in();
  SecretKey dek = unlock();
  Uuid google_storage = store(dek, {stored_google()});
  Uuid onedrive_storage = store(dek, {test::onedrive_credentials(ms)});
  for (const auto& [command, id, kind] :
       {std::tuple{"reauth_google_drive_storage", google_storage, "Google Drive"},
        std::tuple{"reauth_onedrive_storage", onedrive_storage, "Microsoft OneDrive"}}) {
    SCOPED_TRACE(command);
    // The HTTP status says success and only the body says no, so the command has to read the reply
    // and may not rely on the status.
    service.http().add_fault("POST", "/api/remote_storage/reauth", {.status = 200, .body = R"({"success":false})"});
    log::ScopedCapture capture;
    auto out = shell->invoke(command, R"({"storage_id":")" + id.to_string() + R"("})");
    EXPECT_EQ(out.command_error(),
              CommandError::internal("Failed to reauth storage: the service did not accept the new sign-in"));
    EXPECT_TRUE(capture.contains(std::string(kind) + " storage reauth not accepted by the service"));
    EXPECT_FALSE(capture.contains(std::string(kind) + " storage reauth successful"));
  }
}

TEST_F(DriveStorageCommands, AddOneDriveStorageStoresTheSignInWithTheTenantItUsed) {
  sign_in();
  SecretKey dek = unlock();
  // A tenant of nothing but spaces counts as none. The authorise URL and the stored credentials
  // must both say "common", because a later renewal has to use the tenant that issued the token.
  onedrive_tenant.set("  ");
  log::ScopedCapture capture;
  auto out = shell->invoke("add_onedrive_storage", R"({"storage_name":"OneDrive"})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_TRUE(browser.wait().url.starts_with(ms.login_base_url() + "/common/oauth2/v2.0/authorize?"));
  auto stored = record(reply_id(out));
  EXPECT_EQ(stored.storage_type, "OneDrive");
  std::string refresh = ms.refresh_tokens_issued().back();
  EXPECT_EQ(stored_plaintext(stored, dek), R"({"OneDrive":{"client_id":)" + json_text(ms.client_id()) +
                                               R"(,"tenant":"common","refresh_token":)" + json_text(refresh) +
                                               R"(,"microsoft_user_id":"AAAAAAAAAAAAAAAAAAAAAPl9Xz2Wy4cQm0u3rRkT0dk",)"
                                               R"("microsoft_user_email":"drive.owner@example.com"}})");
  EXPECT_TRUE(capture.contains("Starting Microsoft OneDrive storage setup: OneDrive"));
  EXPECT_FALSE(capture.contains(refresh));

  onedrive_id.set(std::nullopt);
  if (builtin_onedrive_client_id().empty()) {
    // `browser` has already opened a page for the first add, so a new one is needed to show that
    // the refused add opened none.
    FakeBrowser unused;
    shell->opener().set_browser(unused);
    EXPECT_EQ(shell->invoke("add_onedrive_storage", R"({"storage_name":"OneDrive"})").command_error(),
              CommandError::internal("Microsoft sign-in is not configured: no application id (set ONEDRIVE_CLIENT_ID, "
                                     "or build with VAULTMERE_ONEDRIVE_CLIENT_ID)"));
    EXPECT_TRUE(unused.urls_opened().empty());
  }
}

TEST_F(DriveStorageCommands, ReauthOneDriveByNameRenewsTheStoredCredentials) {
  sign_in();
  SecretKey dek = unlock();
  Uuid id = store(dek, {test::onedrive_credentials(ms)});
  auto out = shell->invoke("reauth_onedrive_storage", R"({"storage_id":")" + id.to_string() + R"("})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, R"({"success":true})");
  EXPECT_EQ(reauth_count(id), 1);
  // The stored copy must hold the token issued last. The reply says only that the command
  // succeeded, so the renewal is checked by decrypting what the service now keeps.
  auto renewed = json::from_json_text<api::StorageCredentials>(stored_plaintext(record(id.to_string()), dek));
  EXPECT_EQ(std::get<api::OneDriveCredentials>(renewed.value().value).refresh_token.view(),
            ms.refresh_tokens_issued().back());

  Uuid google_storage = store(dek, {stored_google()});
  FakeBrowser unused;
  shell->opener().set_browser(unused);
  auto other = shell->invoke("reauth_onedrive_storage", R"({"storage_id":")" + google_storage.to_string() + R"("})");
  EXPECT_EQ(other.command_error(), CommandError::internal("Storage is not Microsoft OneDrive — cannot reauth"));
  EXPECT_TRUE(unused.urls_opened().empty());
}

TEST_F(DriveStorageCommands, KeyCellWriteCompletesWhileASignInWaitsForTheBrowser) {
  sign_in();
  unlock();
  FakeBrowser silent({.choice = FakeBrowser::Choice::Silence});
  shell->opener().set_browser(silent);
  // The silent browser never answers, so the command can end only by running out of time. Two
  // seconds leave room for the write below and still end the test soon.
  shell->peer_routes().sign_in_wait = std::chrono::seconds(2);
  auto pending = shell->invoke_async("add_google_drive_storage", R"({"storage_name":"Drive"})");
  // Waits up to 500 × 10 ms = 5 s for the page to open. Clearing the key sooner could happen
  // before the command had begun to wait, and would prove nothing.
  for (int i = 0; i < 500 && silent.urls_opened().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(silent.urls_opened().size(), 1u);
  auto written = std::async(std::launch::async, [&] { app().state.keys->clear(); });
  // One second is shorter than the two the sign-in waits. If the command held the key cell's lock
  // while waiting for the browser, this write would block until the sign-in gave up.
  EXPECT_EQ(written.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto out = pending.get();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(calls("/api/remote_storage/create"), 0u);
}

}  // namespace
}  // namespace vm::desktop
