// Re-authorisation of a OneDrive storage: the stored configuration decrypted with the key,
// the sign-in run against the Microsoft double through the fake browser, the account check,
// and the configuration sent back encrypted. The service is an in-memory stand-in for the
// two remote-storage calls.
#include "onedrive_reauth.h"

#include <gtest/gtest.h>

#include "doubles/common/fake_browser.h"
#include "domain/dek.h"
#include "domain/hash.h"
#include "log/log.h"
#include "support/onedrive_double.h"

namespace vm::desktop {
namespace {

using test::FakeBrowser;
using test::MicrosoftDouble;

const Uuid kStorage = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();

// The service's side: one stored configuration, and what was asked of it.
struct FakeRemoteStorage {
  // Without a value the service knows no such storage, and get answers NotFound.
  std::optional<Base64EncryptedData> config;
  // When false, the service still replies, but with success unset: a refusal inside a valid reply,
  // not a failed call.
  bool accept = true;
  std::vector<Uuid> fetched;
  std::vector<api::ReauthRemoteStorageRequest> sent;

  // Both functions keep a pointer to this object, so it has to stay in place for as long as they
  // are used.
  RemoteStorageCalls calls() {
    return {.get = [this](const Uuid& id) -> ApiResult<api::GetRemoteStorageResponse> {
              fetched.push_back(id);
              if (!config) return std::unexpected(ApiClientError::api({.kind = api::ApiError::Kind::NotFound,
                                                                       .resource = "remote storage"}));
              api::GetRemoteStorageResponse r;
              r.storage.id = id;
              r.storage.storage_type = api::RemoteStorageType::OneDrive;
              r.storage.config = *config;
              return r;
            },
            .reauth = [this](const api::ReauthRemoteStorageRequest& request) -> ApiResult<api::ReauthRemoteStorageResponse> {
              // Recorded before the answer is given, so a request that the service does not accept
              // is counted as well.
              sent.push_back(request);
              return api::ReauthRemoteStorageResponse{accept};
            }};
  }
};

// Each test gets a fresh fixture with its own key, Microsoft double and empty service. The usual
// path is store(), which seals credentials into the service, then reauth(), which runs the code
// under test with a fake browser, then sent_credentials(), which opens what came back. All of them
// use the member key, so replacing it in between makes the stored configuration unreadable.
class OneDriveReauth : public ::testing::Test {
 protected:
  // The variable is removed so that a value left in the environment of the test run cannot
  // influence the sign-in.
  void SetUp() override {
    ::unsetenv("ONEDRIVE_REDIRECT_URI");
    ms.start();
  }

  // Credentials become JSON, are encrypted with the current key and stored as base64, the form in
  // which the service returns them.
  void store(const api::StorageCredentials& credentials) {
    auto sealed = encrypt_bytes(as_bytes(json::to_json(credentials)), key.span()).value();
    service.config = sealed.to_base64();
  }
  // By default the user id is that of the double's default account, so a plain sign-in counts as
  // the same account. The e-mail is different on purpose, which lets a test see whether it was
  // replaced. The tenant is blank but not empty, to show that blanks count as no tenant.
  api::OneDriveCredentials stored_onedrive(std::optional<std::string> user_id = test::MicrosoftAccount{}.sub,
                                           std::optional<std::string> email = "old@example.com") {
    return {.client_id = ms.client_id(), .tenant = "  ", .refresh_token = SecretText("rt.old"),
            .microsoft_user_id = std::move(user_id), .microsoft_user_email = std::move(email)};
  }
  // Undoes the steps of store() on the one request sent. The count is a soft check, so at(0) is
  // what stops a test that sent nothing, by throwing. That the decryption works shows the new
  // configuration was sealed under the same key.
  api::OneDriveCredentials sent_credentials() {
    EXPECT_EQ(service.sent.size(), 1u);
    auto encrypted = EncryptedData::from_base64(service.sent.at(0).config).value();
    auto plain = decrypt_bytes(encrypted.ciphertext, encrypted.nonce, key.span()).value();
    auto creds = json::from_json_bytes<api::StorageCredentials>(std::span<const std::uint8_t>(plain)).value();
    return std::get<api::OneDriveCredentials>(creds.value);
  }
  // With unlocked false no key is handed over, which is how a locked program looks to the
  // function. The function takes ownership of its key, so it gets a clone and the fixture can
  // still decrypt afterwards.
  CommandResult<api::ReauthRemoteStorageResponse> reauth(const FakeBrowser& browser, bool unlocked = true) {
    FunctionOpener opener(browser);
    std::optional<SecretKey> dek;
    if (unlocked) dek = key.clone();
    return reauth_onedrive_storage(kStorage, std::move(dek), service.calls(), opener,
                                   {.endpoints = test::microsoft_endpoints(ms), .callback_wait = std::chrono::seconds(20)});
  }

  MicrosoftDouble ms;
  SecretKey key = generate_key();
  FakeRemoteStorage service;
};

TEST_F(OneDriveReauth, SameAccountIsSignedInAgainAndSentEncrypted) {
  store({stored_onedrive()});
  FakeBrowser browser;
  // Opened before the run, so that the lines from its start are captured too.
  log::ScopedCapture capture;
  auto reply = reauth(browser);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_TRUE(reply->success);
  EXPECT_EQ(service.fetched, std::vector<Uuid>{kStorage});
  EXPECT_EQ(service.sent.at(0).id, kStorage);
  EXPECT_NE(service.sent.at(0).config, *service.config) << "encrypted again with a fresh nonce";

  auto renewed = sent_credentials();
  EXPECT_EQ(renewed.client_id, ms.client_id());
  EXPECT_EQ(renewed.tenant, "  ") << "the stored tenant stays, although the sign-in used common";
  // The token sent must be the one issued last by the double, not the stored "rt.old".
  EXPECT_EQ(renewed.refresh_token.view(), ms.refresh_tokens_issued().back());
  EXPECT_EQ(renewed.microsoft_user_id, test::MicrosoftAccount{}.sub);
  EXPECT_EQ(renewed.microsoft_user_email, "drive.owner@example.com");
  EXPECT_TRUE(browser.wait().url.starts_with(ms.login_base_url() + "/common/oauth2/v2.0/authorize?"));

  EXPECT_TRUE(capture.contains("Starting Microsoft OneDrive reauth for storage: " + kStorage.to_string()));
  EXPECT_TRUE(capture.contains("Microsoft OneDrive storage reauth successful"));
  // The new refresh token is a secret and must not reach the log in any line.
  EXPECT_FALSE(capture.contains(std::string(renewed.refresh_token.view())));
  EXPECT_FALSE(capture.contains("Encryption not unlocked"));
}

TEST_F(OneDriveReauth, LockedKeyFailsBeforeAnyRequest) {
  // A valid configuration is in place, so the missing key is the one thing that can make this
  // fail.
  store({stored_onedrive()});
  FakeBrowser browser;
  auto r = reauth(browser, /*unlocked=*/false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CommandError::internal("Encryption not unlocked. Please enter your encryption password first."));
  // Nothing was fetched, so the key is checked before the service is asked.
  EXPECT_TRUE(service.fetched.empty());
  EXPECT_TRUE(browser.urls_opened().empty());
}

TEST_F(OneDriveReauth, AnotherStorageKindFailsBeforeAListenerOpens) {
  // The kind is known only once the configuration has been fetched and decrypted, so these runs do
  // reach the service. They must stop before the browser is opened.
  const api::StorageCredentials others[] = {{api::S3Credentials{}}, {api::LocalFilesystemConfig{"/srv"}},
                                            {api::GoogleDriveCredentials{}}, {api::SftpCredentials{}}};
  for (const auto& other : others) {
    store(other);
    FakeBrowser browser;
    auto r = reauth(browser);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CommandError::internal("Storage is not Microsoft OneDrive — cannot reauth"));
    EXPECT_TRUE(browser.urls_opened().empty());
  }
  // The list is not cleared between kinds, so this one check covers the whole loop.
  EXPECT_TRUE(service.sent.empty());
}

TEST_F(OneDriveReauth, AnotherAccountIsRefusedWithTheExactText) {
  struct Case {
    std::optional<std::string> stored_user;
    std::optional<std::string> stored_email;
    std::optional<std::string> new_email;
    std::optional<std::string> refusal;  // none: accepted
  };
  const std::string tail = ". Please sign in with the same OneDrive account to prevent restore failures.";
  // The user id decides and the e-mail just fills the text, with "unknown" where one is missing.
  // "NEW-SUB" against "new-sub" is refused, so ids are compared with their case. The last row has
  // no stored id to compare with: the sign-in is accepted and its id is stored from then on.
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
    // The service lives through the whole loop, and the checks below expect no request or exactly
    // one for the current row.
    service.sent.clear();
    ms.set_consenting_account({.sub = "new-sub", .email = c.new_email, .preferred_username = std::nullopt});
    store({stored_onedrive(c.stored_user, c.stored_email)});
    FakeBrowser browser;
    auto r = reauth(browser);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CommandError::internal(*c.refusal));
      EXPECT_TRUE(service.sent.empty());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      auto renewed = sent_credentials();
      EXPECT_EQ(renewed.microsoft_user_id, "new-sub");
      EXPECT_EQ(renewed.microsoft_user_email, c.new_email);
    }
  }
}

TEST_F(OneDriveReauth, StoredAccountFieldsStayWhenTheSignInGivesNone) {
  // Same id as stored but neither e-mail nor name, so there is nothing to replace the stored
  // e-mail with.
  ms.set_consenting_account({.sub = test::MicrosoftAccount{}.sub, .email = std::nullopt, .preferred_username = std::nullopt});
  store({stored_onedrive()});
  FakeBrowser browser;
  ASSERT_TRUE(reauth(browser).has_value());
  EXPECT_EQ(sent_credentials().microsoft_user_email, "old@example.com");
}

TEST_F(OneDriveReauth, ServiceAndConfigurationFailures) {
  FakeBrowser browser;
  // Nothing has been stored yet, so the service answers NotFound. Its text is then placed behind
  // the words naming the step that failed.
  auto missing = reauth(browser);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            CommandError::internal("Failed to fetch storage: The requested remote storage was not found."));

  // The ciphertext is valid base64, so the nonce alone is at fault, and the message names it.
  service.config = Base64EncryptedData{.nonce = "not base64!", .ciphertext = "AAAA"};
  EXPECT_EQ(reauth(browser).error(), CommandError::internal("Failed to parse encrypted config: Internal error: failed to "
                                                            "decode base64 nonce"));

  store({stored_onedrive()});
  key = generate_key();  // not the key it was stored under
  EXPECT_EQ(reauth(browser).error(), CommandError::internal("Encryption failed"));

  service.config->nonce = "AAAA";  // three bytes: never a valid nonce
  auto short_nonce = reauth(browser);
  ASSERT_FALSE(short_nonce.has_value());
  EXPECT_EQ(short_nonce.error().kind(), CommandError::Kind::Internal);

  // Sealed with the current key, so decryption succeeds and the failure comes from the JSON, which
  // names a storage kind the program does not know.
  service.config = encrypt_bytes(as_bytes(std::string_view("{\"Dropbox\":{}}")), key.span()).value().to_base64();
  EXPECT_EQ(reauth(browser).error(), CommandError::internal("Failed to process data. Please try again."));
  // All the calls above share one browser and one service, so these two checks hold for each of
  // them.
  EXPECT_TRUE(browser.urls_opened().empty());
  EXPECT_TRUE(service.sent.empty());
}

TEST_F(OneDriveReauth, ReplyWithoutSuccessIsAFailure) {
  store({stored_onedrive()});
  service.accept = false;
  FakeBrowser browser;
  log::ScopedCapture capture;
  auto r = reauth(browser);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
  EXPECT_TRUE(r.error().message().starts_with("Failed to reauth storage: ")) << r.error().message();
  // The request did go out, once: the failure is read from the reply, and the call is not
  // repeated.
  EXPECT_EQ(service.sent.size(), 1u);
  EXPECT_FALSE(capture.contains("Microsoft OneDrive storage reauth successful"));
  EXPECT_TRUE(capture.contains("[WARN] Microsoft OneDrive storage reauth not accepted by the service"));
}

}  // namespace
}  // namespace vm::desktop
