// Re-authorisation of a OneDrive storage: the stored configuration fetched from the service
// double and decrypted with the key, the sign-in run against the Microsoft double through
// the fake browser, the account check, and the configuration sent back encrypted.
#include "commands/credentials/onedrive_reauth.h"

#include <gtest/gtest.h>

#include "domain/dek.h"
#include "domain/hash.h"
#include "doubles/common/fake_browser.h"
#include "doubles/service/service_double.h"
#include "log/log.h"
#include "support/storages/onedrive_double.h"

namespace vm::desktop {
namespace {

using test::FakeBrowser;
using test::MicrosoftDouble;

// The starting value of storage_id. No test creates a storage under it, so a run made before
// store() asks the service for an id it does not hold.
const Uuid kStorage = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();

// Each test gets its own doubles, client, account and encryption key. The usual path is store(),
// which seals credentials and creates a storage, then reauth() with a fake browser, then
// sent_credentials(), which fetches the result back and decrypts it. storage_id and key are shared
// state: store() moves storage_id to the newest storage, and seal(), reauth() and
// sent_credentials() use whatever key holds at the time of the call.
class OneDriveReauth : public ::testing::Test {
 protected:
  // The order matters: the client is built from the base URL of the started service, and
  // storages() dereferences remote, so the tokens can be stored only after emplace(). The
  // environment variable is removed first so that a value set on the developer's machine does not
  // carry over into the tests.
  void SetUp() override {
    ::unsetenv("ONEDRIVE_REDIRECT_URI");
    ms.start();
    service.start();
    remote.emplace(HttpApiWithAuth::create(service.base_url()));
    user_id = service.create_verified_account("ada@example.com", "account password");
    auto tokens = service.issue_tokens(user_id);
    storages().connection().store_tokens({SecretText(tokens.access_token), SecretText(tokens.refresh_token)});
  }

  // A OneDrive storage at the service whose configuration is `credentials` under the key.
  void store(const api::StorageCredentials& credentials) { store_config(seal(json::to_json(credentials))); }
  // Encrypts under the current key, so a test that swaps key must restore it before sealing
  // anything it expects to be readable. Arbitrary text is accepted, which lets a test store a
  // configuration that decrypts well but does not parse.
  Base64EncryptedData seal(std::string_view plaintext) const {
    return encrypt_bytes(as_bytes(plaintext), key.span()).value().to_base64();
  }
  // Creates a further storage on each call rather than changing the earlier one. A failed ASSERT
  // leaves this helper but not the calling test, which would then go on with the previous
  // storage_id.
  void store_config(const Base64EncryptedData& config) {
    auto created =
        storages().create({.name = "OneDrive", .storage_type = api::RemoteStorageType::OneDrive, .config = config});
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    storage_id = created->id;
  }
  // This is itself a fetch through the client, so it adds to the requests the service has logged
  // and would use up an answer queued by serve_once().
  Base64EncryptedData stored_config() { return storages().get(storage_id).value().storage.config; }
  // Reads the last storage in the account's list, which the tests rely on being the one created
  // most recently. At least one storage must exist, since back() on an empty list is undefined.
  int reauth_count() { return service.storages(user_id).back().reauth_count; }
  std::size_t calls(std::string_view path) { return service.http().count("POST", path); }
  // The next fetch answers with `config`, which the service itself would not have taken.
  void serve_once(const Base64EncryptedData& config) {
    // The reply is built by hand with the current storage_id and a OneDrive type, so that the
    // configuration is the one part the code under test can object to.
    api::GetRemoteStorageResponse reply;
    reply.storage.id = storage_id;
    reply.storage.storage_type = api::RemoteStorageType::OneDrive;
    reply.storage.config = config;
    service.http().add_fault("POST", "/api/remote_storage/get", {.status = 200, .body = json::to_json(reply)});
  }
  // By default the stored user id equals that of the double's default account while the address
  // differs, so a replaced address can be told from one left alone. Passing std::nullopt stores
  // credentials without that field.
  api::OneDriveCredentials stored_onedrive(std::optional<std::string> microsoft_user_id = test::MicrosoftAccount{}.sub,
                                           std::optional<std::string> email = "old@example.com") {
    return {.client_id = ms.client_id(),
            .tenant = "  ",
            .refresh_token = SecretText("rt.old"),
            .microsoft_user_id = std::move(microsoft_user_id),
            .microsoft_user_email = std::move(email)};
  }
  // Decrypting with the fixture's key shows that the configuration was sent back under the same
  // key it was stored under. The count of one is a non-fatal check, but a failed decryption, a
  // parse error or another credentials kind throws and ends the test.
  api::OneDriveCredentials sent_credentials() {
    EXPECT_EQ(reauth_count(), 1);
    auto encrypted = EncryptedData::from_base64(stored_config()).value();
    auto plain = decrypt_bytes(encrypted.ciphertext, encrypted.nonce, key.span()).value();
    auto creds = json::from_json_bytes<api::StorageCredentials>(std::span<const std::uint8_t>(plain)).value();
    return std::get<api::OneDriveCredentials>(creds.value);
  }
  // The command takes the key by value, so it is handed a clone and the fixture keeps its own for
  // decrypting the result. An empty optional stands for a session where the encryption password
  // has not been entered.
  CommandResult<api::ReauthRemoteStorageResponse> reauth(const FakeBrowser& browser, bool unlocked = true) {
    FunctionOpener opener(browser);
    std::optional<SecretKey> dek;
    if (unlocked) dek = key.clone();
    return reauth_onedrive_storage(
        storage_id, std::move(dek), storages(), opener,
        {.endpoints = test::microsoft_endpoints(ms), .callback_wait = std::chrono::seconds(20)});
  }

  MicrosoftDouble ms;
  // Declared before remote, so it is destroyed after it: the client goes away while the service
  // double still exists.
  test::ServiceDouble service;
  std::optional<HttpRemoteStorageApi> remote;  // once the service listens
  const HttpRemoteStorageApi& storages() const { return *remote; }
  std::string user_id;
  Uuid storage_id = kStorage;
  SecretKey key = generate_key();
};

TEST_F(OneDriveReauth, SameAccountIsSignedInAgainAndSentEncrypted) {
  store({stored_onedrive()});
  Base64EncryptedData before = stored_config();
  // The stored_config() call above was a fetch of its own. Without clearing the log, the count of
  // one fetch expected below would come out as two.
  service.http().clear_log();
  FakeBrowser browser;
  log::ScopedCapture capture;
  auto reply = reauth(browser);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_TRUE(reply->success);
  EXPECT_EQ(calls("/api/remote_storage/get"), 1u);
  EXPECT_EQ(calls("/api/remote_storage/reauth"), 1u);
  EXPECT_NE(stored_config(), before) << "encrypted again with a fresh nonce";

  auto renewed = sent_credentials();
  EXPECT_EQ(renewed.client_id, ms.client_id());
  EXPECT_EQ(renewed.tenant, "  ") << "the stored tenant stays, although the sign-in used common";
  // Comparing with the last token the double issued rules out that the stored "rt.old" was sent
  // back unchanged.
  EXPECT_EQ(renewed.refresh_token.view(), ms.refresh_tokens_issued().back());
  EXPECT_EQ(renewed.microsoft_user_id, test::MicrosoftAccount{}.sub);
  EXPECT_EQ(renewed.microsoft_user_email, "drive.owner@example.com");
  // The stored tenant is two spaces, and the sign-in address has "common" in its place: a blank
  // tenant counts as none given.
  EXPECT_TRUE(browser.wait().url.starts_with(ms.login_base_url() + "/common/oauth2/v2.0/authorize?"));

  EXPECT_TRUE(capture.contains("Starting Microsoft OneDrive reauth for storage: " + storage_id.to_string()));
  EXPECT_TRUE(capture.contains("Microsoft OneDrive storage reauth successful"));
  // The log may name the storage, but the new refresh token must not appear in it.
  EXPECT_FALSE(capture.contains(std::string(renewed.refresh_token.view())));
  EXPECT_FALSE(capture.contains("Encryption not unlocked"));
}

// store() creates a storage without fetching it, so the expected count of zero fetches holds
// without clearing the log first.
TEST_F(OneDriveReauth, LockedKeyFailsBeforeAnyRequest) {
  store({stored_onedrive()});
  FakeBrowser browser;
  auto r = reauth(browser, /*unlocked=*/false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CommandError::internal("Encryption not unlocked. Please enter your encryption password first."));
  EXPECT_EQ(calls("/api/remote_storage/get"), 0u);
  EXPECT_TRUE(browser.urls_opened().empty());
}

// Each configuration is validly encrypted and has to be fetched and decrypted before its kind is
// known, so the refusal comes after the fetch but before the browser is sent anywhere. The reauth
// count after the loop covers all four kinds together.
TEST_F(OneDriveReauth, AnotherStorageKindFailsBeforeAListenerOpens) {
  const api::StorageCredentials others[] = {{api::S3Credentials{}},
                                            {api::LocalFilesystemConfig{"/srv"}},
                                            {api::GoogleDriveCredentials{}},
                                            {api::SftpCredentials{}}};
  for (const auto& other : others) {
    store(other);
    FakeBrowser browser;
    auto r = reauth(browser);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CommandError::internal("Storage is not Microsoft OneDrive — cannot reauth"));
    EXPECT_TRUE(browser.urls_opened().empty());
  }
  EXPECT_EQ(calls("/api/remote_storage/reauth"), 0u);
}

// The user id decides whether the account matches, and the addresses serve the message. A missing
// address on either side reads "unknown", as in the third row where both are absent. "NEW-SUB"
// against "new-sub" is refused, so the comparison is case-sensitive. The last row has no stored id
// to compare with, so the sign-in is accepted and its id is recorded.
TEST_F(OneDriveReauth, AnotherAccountIsRefusedWithTheExactText) {
  struct Case {
    std::optional<std::string> stored_user;
    std::optional<std::string> stored_email;
    std::optional<std::string> new_email;
    std::optional<std::string> refusal;  // none: accepted
  };
  const std::string tail = ". Please sign in with the same OneDrive account to prevent restore failures.";
  const Case cases[] = {
      {"other-sub", "old@example.com", "new@example.com",
       "Different Microsoft account detected. Expected account: old@example.com but got: new@example.com" + tail},
      {"other-sub", std::nullopt, "new@example.com",
       "Different Microsoft account detected. Expected account: unknown but got: new@example.com" + tail},
      {"other-sub", std::nullopt, std::nullopt,
       "Different Microsoft account detected. Expected account: unknown but got: unknown" + tail},
      {"NEW-SUB", "old@example.com", "new@example.com",
       "Different Microsoft account detected. Expected account: old@example.com but got: new@example.com" + tail},
      {std::nullopt, std::nullopt, "new@example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    ms.set_consenting_account({.sub = "new-sub", .email = c.new_email, .preferred_username = std::nullopt});
    // A new storage per row starts with a reauth count of zero, so the checks for 0 and 1 below do
    // not depend on the rows before.
    store({stored_onedrive(c.stored_user, c.stored_email)});
    FakeBrowser browser;
    auto r = reauth(browser);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CommandError::internal(*c.refusal));
      EXPECT_EQ(reauth_count(), 0);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      auto renewed = sent_credentials();
      EXPECT_EQ(renewed.microsoft_user_id, "new-sub");
      EXPECT_EQ(renewed.microsoft_user_email, c.new_email);
    }
  }
}

// The user id matches, so the sign-in is accepted, but the account brings neither an address nor a
// preferred user name. The stored address must survive instead of being overwritten with nothing.
TEST_F(OneDriveReauth, StoredAccountFieldsStayWhenTheSignInGivesNone) {
  ms.set_consenting_account(
      {.sub = test::MicrosoftAccount{}.sub, .email = std::nullopt, .preferred_username = std::nullopt});
  store({stored_onedrive()});
  FakeBrowser browser;
  ASSERT_TRUE(reauth(browser).has_value());
  EXPECT_EQ(sent_credentials().microsoft_user_email, "old@example.com");
}

TEST_F(OneDriveReauth, ServiceAndConfigurationFailures) {
  // One browser serves every step, so the single check near the end shows that none of these
  // failures got as far as opening a sign-in page.
  FakeBrowser browser;
  auto missing = reauth(browser);  // no storage of that id
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("Failed to fetch storage: ")) << missing.error().message();
  EXPECT_EQ(missing.error().kind(), CommandError::Kind::Internal);

  store({stored_onedrive()});
  service.revoke_all_tokens(user_id);
  EXPECT_EQ(reauth(browser).error(),
            CommandError::internal("Failed to fetch storage: Your session has expired. Please sign in again."));
  // Fresh tokens are needed before going on: the later steps expect the fetch to succeed and the
  // failure to come from what was fetched, and stored_config() below would throw without a
  // session.
  auto tokens = service.issue_tokens(user_id);
  storages().connection().store_tokens({SecretText(tokens.access_token), SecretText(tokens.refresh_token)});

  Base64EncryptedData good = stored_config();
  Base64EncryptedData bad_base64 = good;
  bad_base64.nonce = "not base64!";
  serve_once(bad_base64);
  EXPECT_EQ(reauth(browser).error(),
            CommandError::internal("Failed to parse encrypted config: Internal error: failed to decode base64 nonce"));

  // "AAAA" is valid base64, so this case passes the decoding step that stopped the previous one
  // and fails later, on the length. Only the kind of error is checked here.
  Base64EncryptedData short_nonce = good;
  short_nonce.nonce = "AAAA";  // three bytes: never a valid nonce
  serve_once(short_nonce);
  auto refused_nonce = reauth(browser);
  ASSERT_FALSE(refused_nonce.has_value());
  EXPECT_EQ(refused_nonce.error().kind(), CommandError::Kind::Internal);

  // The queued replies are used up by now, so the service returns its own intact configuration and
  // decryption fails on the key alone. The original is cloned first and moved back afterwards,
  // because the next step seals under it.
  SecretKey stored_under = key.clone();
  key = generate_key();  // not the key it was stored under
  EXPECT_EQ(reauth(browser).error(), CommandError::internal("Encryption failed"));
  key = std::move(stored_under);

  // Sealed under the restored key, this decrypts without trouble and fails at parsing, since
  // "Dropbox" is not a known credentials kind.
  store_config(seal("{\"Dropbox\":{}}"));
  EXPECT_EQ(reauth(browser).error(), CommandError::internal("Failed to process data. Please try again."));
  EXPECT_TRUE(browser.urls_opened().empty());
  EXPECT_EQ(calls("/api/remote_storage/reauth"), 0u);
}

// HTTP status 200 is not enough: the body says success is false, and the command must turn that
// into an error and a warning instead of the success message. The count of one also shows that the
// refused request is not repeated.
TEST_F(OneDriveReauth, ReplyWithoutSuccessIsAFailure) {
  store({stored_onedrive()});
  service.http().add_fault("POST", "/api/remote_storage/reauth", {.status = 200, .body = R"({"success":false})"});
  FakeBrowser browser;
  log::ScopedCapture capture;
  auto r = reauth(browser);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
  EXPECT_TRUE(r.error().message().starts_with("Failed to reauth storage: ")) << r.error().message();
  EXPECT_EQ(calls("/api/remote_storage/reauth"), 1u);
  EXPECT_FALSE(capture.contains("Microsoft OneDrive storage reauth successful"));
  EXPECT_TRUE(capture.contains("[WARN] Microsoft OneDrive storage reauth not accepted by the service"));
}

}  // namespace
}  // namespace vm::desktop
