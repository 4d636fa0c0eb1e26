/*
 * Checks the account and key services through real HTTP clients talking to a small loopback server
 * whose stored copies and request counts the tests can inspect. Login puts a session on the shared
 * connection, set-up wraps a new key under a password and stores it, and later calls fetch that
 * copy to unwrap it or store a replacement. The tests look at both ends: the key or error the
 * caller gets, and what reached the server. The last one searches the captured log for secrets.
 */
#include "applications/user/account_services.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "api_types/base64.h"
#include "domain/hash.h"
#include "doubles/common/loopback_http_server.h"
#include "log/log.h"
#include "support/expect_error.h"

namespace vm {
namespace {

// The tokens are distinctive strings, so finding one in the captured log can only mean that it was
// logged.
const std::string kAccess = "access-token-7f3a";
const std::string kRefresh = "refresh-token-91c2";
const std::string kUserId = "0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b";

// The account and wrapped-key endpoints as the key services need them: one account, the
// copies it stores kept per key type, authorised calls only with the signed-in token.
class KeyService {
 public:
  // Sign-up and login give fixed answers whatever the request holds, so these tests do not depend
  // on the password sent. Only the two key routes check the token and keep state.
  KeyService() {
    server_.route("POST", "/auth/signup", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":")" + kUserId + R"(","name":"Ada","email":"ada@example.com","email_verified":false})",
                      "application/json");
    });
    server_.route("POST", "/auth/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":")" + kAccess + R"(","refresh_token":")" + kRefresh + R"(","user_id":")" +
                          kUserId + R"(","name":"Ada","email":"ada@example.com","encryption_setup_required":true})",
                      "application/json");
    });
    server_.route("POST", "/api/encrypted_dek/store", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req, res)) return;
      auto copy = json::from_json_bytes<api::StoreEncryptedDekRequest>(std::string_view(req.body));
      // Inside a handler a failed ASSERT returns from the lambda only. The failure is recorded,
      // but the test body goes on.
      ASSERT_TRUE(copy.has_value()) << req.body;
      std::lock_guard lock(mutex_);
      // Assignment replaces an earlier copy of the same type, so a password change or a new
      // recovery key leaves nothing of the old wrapping.
      copies_[copy->key_type] = {copy->encrypted_key, copy->salt};
      res.set_content(R"({"id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a01"})", "application/json");
    });
    server_.route("POST", "/api/encrypted_dek/get", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req, res)) return;
      // Comes after the authorisation check, so a call without the token still gets 401, not 500.
      if (fail_gets_) {
        res.status = 500;
        res.set_content(R"({"type":"Internal"})", "application/json");
        return;
      }
      auto asked = json::from_json_bytes<api::GetEncryptedDekRequest>(std::string_view(req.body));
      ASSERT_TRUE(asked.has_value()) << req.body;
      std::lock_guard lock(mutex_);
      auto it = copies_.find(asked->key_type);
      // Set-up relies on this 404 to learn that no password copy exists; it is the one failed
      // lookup after which it may go on to store a key.
      if (it == copies_.end()) {
        res.status = 404;
        res.set_content(R"({"type":"NotFound","data":{"resource":"encrypted key"}})", "application/json");
        return;
      }
      res.set_content(json::to_json(it->second), "application/json");
    });
    server_.start();
    // Made in the constructor body because the base URL is taken from the started server, which is
    // why the member is an optional.
    connection_ = HttpApiWithAuth::create(server_.base_url() + "/");
  }
  // Stops the server first: a handler still running reads the copies.
  ~KeyService() { server_.stop(); }

  HttpUserApi users() const { return HttpUserApi(*connection_); }
  HttpEncryptedDekApi keys() const { return HttpEncryptedDekApi(*connection_); }
  // Logs in through a temporary client. The session has to outlive it, because clients made later
  // by keys() must send the token that authorised() compares.
  void sign_in() { ASSERT_TRUE(login_user(users(), {.email = "ada@example.com", .password = SecretText("pw")})); }

  // Returns a snapshot taken under the lock, so a test can hold the old copy and compare it with
  // what is stored after another call.
  std::optional<api::GetEncryptedDekResponse> copy(api::KeyType type) const {
    std::lock_guard lock(mutex_);
    auto it = copies_.find(type);
    if (it == copies_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t stores() const { return server_.count("POST", "/api/encrypted_dek/store"); }
  std::size_t sent() const { return server_.requests().size(); }
  // Makes authorised lookups answer 500 instead of 404 or a copy. Stores are not affected, so a
  // store made after a failed lookup would still be counted.
  bool fail_gets_ = false;

 private:
  bool authorised(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer " + kAccess) return true;
    res.status = 401;
    res.set_content(R"({"type":"Unauthorized"})", "application/json");
    return false;
  }

  // Declared first and therefore destroyed last, after the mutex and copies its handlers use.
  // Without the explicit stop in the destructor, a handler could touch members already gone.
  test::LoopbackHttpServer server_;
  std::optional<HttpApiWithAuth> connection_;
  // Handlers run on the server's side while the test thread calls copy(), so both lock it; mutable
  // lets the const copy() do so.
  mutable std::mutex mutex_;
  std::map<api::KeyType, api::GetEncryptedDekResponse> copies_;
};

TEST(AccountAndKeyServices, PasswordChangeKeepsTheKeyAndRetiresTheOldPassword) {
  KeyService s;
  s.sign_in();
  auto dek = setup_encryption_core(s.keys(), "first password");
  ASSERT_TRUE(dek.has_value()) << dek.error().to_string();
  ASSERT_EQ(s.stores(), 1u);
  auto stored = s.copy(api::KeyType::Password);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->salt.size(), 22u);
  EXPECT_FALSE(s.copy(api::KeyType::Recovery).has_value());

  auto unlocked = unlock_dek(s.keys(), "first password", api::KeyType::Password);
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().to_string();
  EXPECT_EQ(*unlocked, *dek);

  ASSERT_TRUE(change_encryption_password_core(s.keys(), *dek, "second password").has_value());
  // The change must draw a new salt and not wrap the key again under the stored one.
  EXPECT_NE(s.copy(api::KeyType::Password)->salt, stored->salt);
  auto again = unlock_dek(s.keys(), "second password", api::KeyType::Password);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *dek);
  test::expect_internal(unlock_dek(s.keys(), "first password", api::KeyType::Password), "Encryption failed");
}

TEST(AccountAndKeyServices, SetUpIsRefusedWhenAPasswordCopyExists) {
  KeyService s;
  s.sign_in();
  ASSERT_TRUE(setup_encryption_core(s.keys(), "first password").has_value());
  auto first = s.copy(api::KeyType::Password);

  auto second = setup_encryption_core(s.keys(), "another password");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), StorageError::Kind::Validation);
  EXPECT_EQ(s.stores(), 1u);
  // Compares the whole copy, wrapped key and salt, so a rewrite of either would show.
  EXPECT_EQ(s.copy(api::KeyType::Password), first);

  // A lookup that fails for another reason is no licence to make a key either.
  KeyService broken;
  broken.sign_in();
  broken.fail_gets_ = true;
  auto refused = setup_encryption_core(broken.keys(), "first password");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Something went wrong. Please try again.");
  EXPECT_EQ(broken.stores(), 0u);
}

TEST(AccountAndKeyServices, EachRecoveryKeyReplacesTheLastAndUnlocksTheSameKey) {
  KeyService s;
  s.sign_in();
  auto dek = setup_encryption_core(s.keys(), "pw one");
  ASSERT_TRUE(dek.has_value());
  // Both keys are made before either is used, so the second store has already replaced the first
  // when the unlocks run.
  auto old_text = generate_recovery_key(s.keys(), *dek);
  auto new_text = generate_recovery_key(s.keys(), *dek);
  ASSERT_TRUE(old_text.has_value() && new_text.has_value());
  EXPECT_NE(old_text->view(), new_text->view());
  EXPECT_EQ(s.copy(api::KeyType::Recovery)->salt, kRecoverySaltMarker);
  // One store from set-up and one for each of the two recovery keys.
  EXPECT_EQ(s.stores(), 3u);

  auto unlocked = unlock_dek_via_recovery(s.keys(), new_text->view());
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().to_string();
  EXPECT_EQ(*unlocked, *dek);
  test::expect_internal(unlock_dek_via_recovery(s.keys(), old_text->view()), "Encryption failed");

  // The count is taken before the bad key is tried. An equal count afterwards shows that the
  // prefix is checked locally, before any request goes out.
  std::size_t before = s.sent();
  std::string wrong_prefix = std::string(new_text->view());
  wrong_prefix[0] = 'X';
  auto refused = unlock_dek_via_recovery(s.keys(), wrong_prefix);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Recovery key must start with TQRW prefix");
  EXPECT_EQ(s.sent(), before);
}

TEST(AccountAndKeyServices, ServiceFailuresArriveAsCoreErrors) {
  KeyService s;
  // Not signed in yet: no session is a permission matter.
  auto anonymous = unlock_dek(s.keys(), "pw", api::KeyType::Password);
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().kind(), StorageError::Kind::PermissionDenied);
  // The missing session is noticed on the client side, so the server's own 401 answer is never
  // reached.
  EXPECT_EQ(s.sent(), 0u);

  s.sign_in();
  auto missing = unlock_dek(s.keys(), "pw", api::KeyType::Password);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), StorageError::Kind::NotFound);
  // The text is built from the 404 body, whose resource field is "encrypted key".
  EXPECT_EQ(missing.error().message(), "The requested encrypted key was not found.");
}

TEST(AccountAndKeyServices, AFullAccountFlowLogsNoSecret) {
  // Capturing starts before the first service call, so lines from the whole flow are searched.
  log::ScopedCapture capture;
  KeyService s;
  const std::string signup_password = "signup-password-4411";
  const std::string password = "encryption-password-8c1d";
  const std::string changed = "changed-password-5e02";
  auto created = create_user_account(
      s.users(), {.name = "Ada", .email = "ada@example.com", .password = SecretText(signup_password)});
  ASSERT_TRUE(created.has_value());
  // Calls login_user directly instead of sign_in(), whose password "pw" is too short to search for
  // reliably.
  ASSERT_TRUE(login_user(s.users(), {.email = "ada@example.com", .password = SecretText(signup_password)}));
  auto dek = setup_encryption_core(s.keys(), password);
  ASSERT_TRUE(dek.has_value());
  // Read now because the password change below replaces the copy and its salt.
  std::string first_salt = s.copy(api::KeyType::Password)->salt;
  ASSERT_TRUE(unlock_dek(s.keys(), password, api::KeyType::Password));
  ASSERT_TRUE(change_encryption_password_core(s.keys(), *dek, changed));
  auto recovery = generate_recovery_key(s.keys(), *dek);
  ASSERT_TRUE(recovery.has_value());
  ASSERT_TRUE(unlock_dek_via_recovery(s.keys(), recovery->view()));

  std::string text = capture.text();
  // These lines must be present first. With an empty capture, the search for secrets below would
  // pass without proving anything.
  for (const char* line : {"User created", "User logged in", "DEK encrypted and stored", "DEK unlocked",
                           "Password changed \u2014 DEK re-encrypted with new KEK", "Recovery key generated and stored",
                           "DEK unlocked via recovery key", "key_type=Password", "user_id=" /* with its value */})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Covers both salts, and the key in hex and base64. The 20 characters from index 5 of the
  // recovery key catch a log line that drops the prefix but prints part of the rest.
  std::vector<std::string> secrets = {signup_password,
                                      password,
                                      changed,
                                      kAccess,
                                      kRefresh,
                                      first_salt,
                                      s.copy(api::KeyType::Password)->salt,
                                      std::string(recovery->view()),
                                      std::string(recovery->view()).substr(5, 20),
                                      hex_encode(dek->span()),
                                      base64_encode(dek->span())};
  for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace vm
