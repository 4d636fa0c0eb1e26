// The SFTP storage commands by name through the router: the form turned into credentials,
// the save that needs a confirmed fingerprint and connects to nothing, and the connection
// test against the OpenSSH peer (unpinned: the key only; pinned: signed in, folder made,
// file written and removed), its failures coded by the server's words.
#include <gtest/gtest.h>

#include "commands/credentials/storage_registration.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "commands/credentials/sftp_credentials.h"
#include "log/log.h"
#include "support/desktop/headless_app.h"
#include "support/desktop/stored_storage.h"
#include "support/files/temp_dir.h"
#include "support/storages/sftp_peer.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;
using test::json_text;
using test::reply_id;
using test::stored_plaintext;

using test::kLocked;
const char* const kConfirm = "Confirm the server fingerprint before saving this SFTP storage.";
const char* const kUnsupported = "Unsupported SFTP authentication method. Use password or private_key.";
const char* const kNoPassword = "Password is required for SFTP password authentication.";
const char* const kNoKey = "SSH private key is required for SFTP private key authentication.";

// What ssh-keygen prints as the SHA-256 fingerprint of a public key file.
std::string ssh_keygen_fingerprint(const fs::path& public_key) {
  std::string command = "ssh-keygen -l -E sha256 -f '" + public_key.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  char line[512] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  // "256 SHA256:... comment (ED25519)"
  auto start = out.find("SHA256:");
  if (start == std::string::npos) return "";
  return out.substr(start, out.find(' ', start) - start);
}

TEST(SftpCredentialsFromRequest, MethodWordsSecretsAndPassThrough) {
  using Opt = std::optional<SecretText>;
  struct Case {
    const char* name;
    std::string method;
    Opt password, key, passphrase;
    std::optional<std::string> refusal;
    api::SftpAuthConfig auth{};
  };
  const SecretText pem("-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n");
  const Case cases[] = {
      {"password of spaces",
       "password",
       SecretText("   "),
       pem,
       SecretText("pp"),
       {},
       api::SftpAuthConfig{.kind = api::SftpAuthConfig::Kind::Password, .password = SecretText("   ")}},
      {"empty password", "password", SecretText(""), {}, {}, kNoPassword},
      {"no password", "password", {}, pem, {}, kNoPassword},
      {"key, empty passphrase is none",
       "private_key",
       SecretText("pw"),
       pem,
       SecretText(""),
       {},
       api::SftpAuthConfig{.kind = api::SftpAuthConfig::Kind::PrivateKey, .private_key_pem = pem}},
      {"private-key with passphrase of spaces",
       "private-key",
       {},
       pem,
       SecretText("  "),
       {},
       api::SftpAuthConfig{
           .kind = api::SftpAuthConfig::Kind::PrivateKey, .private_key_pem = pem, .passphrase = SecretText("  ")}},
      {"key kept untrimmed",
       "key",
       {},
       SecretText("\n key \n"),
       {},
       {},
       api::SftpAuthConfig{.kind = api::SftpAuthConfig::Kind::PrivateKey, .private_key_pem = SecretText("\n key \n")}},
      {"blank key", "key", {}, SecretText(" \t\n\u3000"), {}, kNoKey},
      {"no key", "private_key", SecretText("pw"), {}, {}, kNoKey},
      {"capitals", "Password", SecretText("pw"), {}, {}, kUnsupported},
      {"surrounding space", " password", SecretText("pw"), {}, {}, kUnsupported},
      {"empty method, no secrets", "", {}, {}, {}, kUnsupported},
      {"private_key in capitals", "PRIVATE_KEY", {}, pem, {}, kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sftp_credentials_from_request(" host ", 0, "user", c.method, c.password, c.key, c.passphrase, "no-slash/",
                                           std::string(" SHA256:x "));
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CommandError::internal(*c.refusal));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->auth, c.auth);
    EXPECT_EQ(r->host, " host ");
    EXPECT_EQ(r->port, 0);
    EXPECT_EQ(r->remote_root_path, "no-slash/");
    EXPECT_EQ(r->host_key_policy, api::SftpHostKeyPolicy::Strict);
    EXPECT_EQ(r->known_host_key, " SHA256:x ");
  }
}

class SftpStorageCommands : public test::HeadlessAppTest {
 protected:
  void SetUp() override {
    std::string missing;
    auto p = test::sftp_peer(&missing);
    ASSERT_TRUE(p) << "the SFTP peer's variables are missing (" << missing << ")";
    peer = *p;
    test::HeadlessAppTest::SetUp();
  }
  void before_set_up(HeadlessShell& s) override {
    s.peer_routes().sftp.connect_timeout = std::chrono::seconds(5);
    s.peer_routes().sftp.auth_timeout = std::chrono::seconds(10);
  }

  // The form's fields after storage_name; port 0 here means the peer's.
  std::string form(const fs::path& root, const std::string& user, const std::string& auth_fields,
                   const std::optional<std::string>& pin, std::uint16_t port = 0) const {
    std::string s = R"("host":)" + json_text(peer.host) + R"(,"port":)" + std::to_string(port ? port : peer.port) +
                    R"(,"username":)" + json_text(user) + "," + auth_fields + R"(,"remote_root_path":)" +
                    json_text(root.string());
    if (pin) s += R"(,"known_host_key":)" + json_text(*pin);
    return s;
  }
  std::string password_auth(const std::string& password) const {
    return R"("auth_method":"password","password":)" + json_text(password);
  }
  std::string key_auth(const fs::path& key_file, const std::optional<std::string>& passphrase = {}) const {
    std::string s = R"("auth_method":"private_key","private_key_pem":)" + json_text(test::read_file(key_file));
    if (passphrase) s += R"(,"private_key_passphrase":)" + json_text(*passphrase);
    return s;
  }
  InvokeOutcome test_connection(const std::string& fields) {
    return shell->invoke("test_sftp_connection", R"({"request":{)" + fields + "}}");
  }
  InvokeOutcome add(const std::string& name, const std::string& fields) {
    return shell->invoke("add_sftp_storage", R"({"request":{"storage_name":)" + json_text(name) + "," + fields + "}}");
  }

  test::SftpPeer peer;
};

TEST_F(SftpStorageCommands, UnpinnedTestReportsTheKeyWithoutSigningIn) {
  fs::path root = test::fresh_sftp_root(peer);
  // A wrong password does not matter: nothing is signed in to before the key is confirmed.
  auto out = test_connection(form(root, peer.password_user, password_auth("wrong-password-marker"), std::nullopt));
  ASSERT_TRUE(out.ok) << out.json;
  std::string fingerprint = ssh_keygen_fingerprint(peer.host_key_ed25519_pub);
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_EQ(out.json, R"({"host_key_fingerprint":")" + fingerprint + R"(","root_exists":false,"root_writable":false})");
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(SftpStorageCommands, S4PinnedTestSignsInMakesTheFolderAndLeavesNoFile) {
  fs::path parent = test::fresh_sftp_root(peer);
  test::make_shared_dir(parent);
  fs::path root = parent / "a" / "b";
  log::ScopedCapture capture;
  auto first = test_connection(
      form(root.string() + "/", peer.password_user, password_auth(peer.password), peer.host_key_ed25519));
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json,
            R"({"host_key_fingerprint":")" + peer.host_key_ed25519 + R"(","root_exists":false,"root_writable":true})");
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root)) << "the test file is removed";

  auto second = test_connection(form(root, peer.password_user, password_auth(peer.password), peer.host_key_ed25519));
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_EQ(second.json,
            R"({"host_key_fingerprint":")" + peer.host_key_ed25519 + R"(","root_exists":true,"root_writable":true})");
  EXPECT_TRUE(fs::is_empty(root));

  // The key user signs in with an encrypted key and its passphrase.
  auto with_key = test_connection(
      form(parent, peer.key_user, key_auth(peer.key_encrypted, peer.key_passphrase), peer.host_key_ed25519));
  ASSERT_TRUE(with_key.ok) << with_key.json;
  EXPECT_NE(with_key.json.find(R"("root_exists":true,"root_writable":true)"), std::string::npos) << with_key.json;
  EXPECT_TRUE(capture.contains("test_sftp_connection{host=" + peer.host + " port=" + std::to_string(peer.port) +
                               " username=" + peer.password_user + "}"));
  EXPECT_FALSE(capture.contains(peer.password));
  EXPECT_FALSE(capture.contains(peer.key_passphrase));
  EXPECT_FALSE(capture.contains("PRIVATE KEY"));
  EXPECT_TRUE(service.http().requests().empty()) << "no key, no service";
}

TEST_F(SftpStorageCommands, TestFailuresAreCodedByWhatWentWrong) {
  fs::path writable = test::fresh_sftp_root(peer);
  test::make_shared_dir(writable);
  fs::path read_only = test::fresh_sftp_root(peer);
  fs::create_directories(read_only);
  fs::permissions(read_only, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  std::string wrong_pin = peer.host_key_ed25519;
  wrong_pin.back() = wrong_pin.back() == 'A' ? 'B' : 'A';
  const std::string pin = peer.host_key_ed25519;
  struct Case {
    const char* name;
    std::string fields;
    CommandError::Kind kind;
    std::string message;  // the whole message, or its beginning when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"wrong password", form(writable, peer.password_user, password_auth("wrong"), pin),
       CommandError::Kind::Unauthorized, "SFTP authentication failed"},
      {"another fingerprint", form(writable, peer.password_user, password_auth(peer.password), wrong_pin),
       CommandError::Kind::Internal, "SFTP server not reachable: ", true},
      {"fingerprint with a trailing space", form(writable, peer.password_user, password_auth(peer.password), pin + " "),
       CommandError::Kind::Internal, "SFTP server not reachable: ", true},
      {"read-only folder", form(read_only, peer.password_user, password_auth(peer.password), pin),
       CommandError::Kind::Unauthorized, "failed to open SFTP file for writing", true},
      {"encrypted key without its passphrase", form(writable, peer.key_user, key_auth(peer.key_encrypted), pin),
       CommandError::Kind::Validation, "SFTP private key could not be read: ", true},
      {"folder without a slash", form("relative/dir", peer.password_user, password_auth(peer.password), pin),
       CommandError::Kind::Validation, "SFTP remote folder must start with /"},
      {"nothing listening", form(writable, peer.password_user, password_auth(peer.password), pin, 9),
       CommandError::Kind::Internal, "SFTP server not reachable: ", true},
      {"unsupported method before the settings", form("relative", "", R"("auth_method":"Password")", pin),
       CommandError::Kind::Internal, kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = test_connection(c.fields);
    ASSERT_TRUE(out.command_error()) << out.json;
    EXPECT_EQ(out.command_error()->kind(), c.kind) << out.json;
    if (c.prefix)
      EXPECT_TRUE(out.command_error()->message().starts_with(c.message)) << out.json;
    else
      EXPECT_EQ(out.command_error()->message(), c.message);
  }
  auto port_zero = test_connection(R"("host":"127.0.0.1","port":0,"username":"u",)" + password_auth(peer.password) +
                                   R"(,"remote_root_path":"/srv")");
  EXPECT_EQ(port_zero.command_error(), CommandError::validation("SFTP port must be between 1 and 65535"));
  EXPECT_TRUE(fs::is_empty(read_only));
}

TEST_F(SftpStorageCommands, AddStoresTheTestedCredentialsWithThePinAndConnectsToNothing) {
  sign_in();
  SecretKey dek = unlock();
  // Port 0, a folder without a slash and a host nobody answers are stored as typed.
  auto out =
      add("Home NAS", R"("host":"nas.invalid","port":0,"username":"backup","auth_method":"password","password":" ",)"
                      R"("private_key_pem":"-----BEGIN KEY MARKER-----","private_key_passphrase":"phrase-marker",)"
                      R"("remote_root_path":"srv/backups/","known_host_key":" SHA256:abc ")");
  ASSERT_TRUE(out.ok) << out.json;
  auto stored = test::storage_record(service, user_id, reply_id(out)).value();
  EXPECT_EQ(stored.storage_type, "Sftp");
  EXPECT_EQ(stored.name, "Home NAS");
  EXPECT_EQ(stored_plaintext(stored, dek),
            R"({"Sftp":{"host":"nas.invalid","port":0,"username":"backup","auth":{"Password":{"password":" "}},)"
            R"("remote_root_path":"srv/backups/","host_key_policy":"Strict","known_host_key":" SHA256:abc "}})");

  auto key = add("Key", R"("host":"h","port":22,"username":"u","auth_method":"key","password":"pw-marker",)"
                        R"("private_key_pem":"PEM","private_key_passphrase":"","remote_root_path":"/r",)"
                        R"("known_host_key":"SHA256:x")");
  ASSERT_TRUE(key.ok) << key.json;
  EXPECT_EQ(stored_plaintext(test::storage_record(service, user_id, reply_id(key)).value(), dek),
            R"({"Sftp":{"host":"h","port":22,"username":"u","auth":{"PrivateKey":{"private_key_pem":"PEM",)"
            R"("passphrase":null}},"remote_root_path":"/r","host_key_policy":"Strict","known_host_key":"SHA256:x"}})");
}

TEST_F(SftpStorageCommands, AddRefusesInItsOrderAndSendsNothing) {
  sign_in();
  const std::string valid_auth = R"("auth_method":"password","password":"pw")";
  const std::string base = R"("host":"h","port":22,"username":"u","remote_root_path":"/r")";
  struct Case {
    const char* name;
    bool unlocked;
    std::string fields;
    std::string message;
  };
  const Case cases[] = {
      {"no fingerprint, locked", false, base + "," + valid_auth, kConfirm},
      {"null fingerprint", true, base + "," + valid_auth + R"(,"known_host_key":null)", kConfirm},
      {"empty fingerprint", true, base + "," + valid_auth + R"(,"known_host_key":"")", kConfirm},
      {"spaces", false, base + R"(,"auth_method":"nope","known_host_key":"  ")", kConfirm},
      {"Unicode blank", true, base + "," + valid_auth + R"(,"known_host_key":"\u3000\u2003")", kConfirm},
      {"locked before the method", false, base + R"(,"auth_method":"nope","known_host_key":"SHA256:x")", kLocked},
      {"unsupported method", true, base + R"(,"auth_method":"nope","known_host_key":"SHA256:x")", kUnsupported},
      {"no password", true, base + R"(,"auth_method":"password","known_host_key":"SHA256:x")", kNoPassword},
      {"blank key", true, base + R"(,"auth_method":"private-key","private_key_pem":"\n","known_host_key":"SHA256:x")",
       kNoKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unlocked)
      unlock();
    else
      app().state.keys->clear();
    EXPECT_EQ(add("X", c.fields).command_error(), CommandError::internal(c.message));
  }
  EXPECT_EQ(service.http().count("POST", "/api/remote_storage/create"), 0u);
}

}  // namespace
}  // namespace vm::desktop
