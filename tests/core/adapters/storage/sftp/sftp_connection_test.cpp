/*
 * Exercises connect() against the SFTP peer and against loopback ports that refuse or never
 * answer. The cases follow the path of a connection: a missing pin ends it before any network
 * traffic, an unreachable or silent server gives a Network error, a server key that differs from
 * the pin ends it before sign-in, and a refused sign-in gives PermissionDenied. Where a step must
 * not happen, the proof is indirect, through elapsed time or sshd's log.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/files/temp_dir.h"
#include "support/storages/sftp_peer.h"

namespace vm {
namespace {

using test::SftpPeerTest;
using Kind = StorageError::Kind;

class SftpConnect : public SftpPeerTest {
 protected:
  // Folds create() and connect() into one result, so a test sees a validation error and a
  // connection error in the same way. The local adaptor handle is gone once this returns, and
  // callers go on using the connection after that.
  StorageResult<SftpConnection> connect(SftpStorageConfig config, SftpOptions options = {}) {
    auto adaptor = SftpStorageAdaptor::create(std::move(config), options);
    if (!adaptor) return std::unexpected(adaptor.error());
    return (*adaptor)->connect();
  }
  std::filesystem::path root() const { return peer_.data_dir; }
};

// A loopback listener whose connections the kernel accepts and nobody ever answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves sin_port at 0, which makes bind() pick a free port, so parallel test runs do
    // not collide on a fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // getsockname() needs the buffer size on entry; it then overwrites the 0 in the address with
    // the port that was picked.
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    // The address holds the port in network byte order, while config.port takes the plain number.
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The port number is copied out before the destructor closes the socket, which leaves a port that
// nobody listens on.
std::uint16_t closed_port() {
  SilentListener l;
  return l.port();
}

// The peer accepts no SHA-1 signatures, so the RSA case also shows rsa-sha2 signing.
TEST_F(SftpConnect, SignsInWithPasswordAndEveryKeyKind) {
  struct Case {
    const char* name;
    SftpStorageConfig config;
  };
  // Not const, because each config is moved out into connect().
  Case cases[] = {
      {"password", test::sftp_password_config(peer_, root())},
      {"ed25519", test::sftp_private_key_config(peer_, root(), peer_.key_ed25519)},
      {"rsa", test::sftp_private_key_config(peer_, root(), peer_.key_rsa)},
      {"encrypted", test::sftp_private_key_config(peer_, root(), peer_.key_encrypted, peer_.key_passphrase)},
  };
  for (auto& c : cases) {
    auto conn = connect(std::move(c.config));
    ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().to_string();
    // The same value for all four cases: the fingerprint belongs to the server's key and does not
    // depend on how the user signs in.
    EXPECT_EQ(conn->host_key_fingerprint(), peer_.host_key_ed25519) << c.name;
    // A stat call shows that the SFTP session answers requests, which a successful sign-in alone
    // would not prove.
    EXPECT_TRUE(conn->sftp_session().stat(peer_.data_dir.string()).has_value()) << c.name;
  }
}

// The four refusals share one message and carry no source(), so the caller cannot tell from the
// error whether the user, the password or the key was wrong.
TEST_F(SftpConnect, RefusedSignInIsAuthenticationFailedWithoutCause) {
  struct Case {
    const char* name;
    SftpStorageConfig config;
  };
  auto trimmed = test::sftp_password_config(peer_, root());
  // Pairs with the successful password sign-in above. If the client trimmed passwords, the full
  // one and this one would reach the server alike, and one of the two tests would fail.
  std::string blank_free = peer_.password;
  while (!blank_free.empty() && blank_free.front() == ' ') blank_free.erase(0, 1);
  while (!blank_free.empty() && blank_free.back() == ' ') blank_free.pop_back();
  ASSERT_NE(blank_free, peer_.password) << "the peer's password should carry blanks at its ends";
  trimmed.auth = SftpStorageConfig::Password{SecretString(blank_free)};
  auto wrong = test::sftp_password_config(peer_, root());
  wrong.auth = SftpStorageConfig::Password{SecretString("wrong")};
  // The server's own host key is a valid key that the key user does not authorise.
  auto stranger =
      test::sftp_private_key_config(peer_, root(), peer_.host_key_ed25519_pub.parent_path() / "host_ed25519");
  // The password itself is right, but it belongs to the other user; only the user name is swapped.
  auto password_for_key_user = test::sftp_password_config(peer_, root());
  password_for_key_user.username = peer_.key_user;
  Case cases[] = {
      {"wrong password", std::move(wrong)},
      {"password without its blanks", std::move(trimmed)},
      {"unknown key", std::move(stranger)},
      {"password for the key user", std::move(password_for_key_user)},
  };
  for (auto& c : cases) {
    auto conn = connect(std::move(c.config));
    ASSERT_FALSE(conn.has_value()) << c.name;
    EXPECT_EQ(conn.error().kind(), Kind::PermissionDenied) << c.name;
    EXPECT_EQ(conn.error().message(), "SFTP authentication failed") << c.name;
    EXPECT_EQ(conn.error().source(), nullptr) << c.name;
  }
}

// The private key is parsed on the client, so a bad one is a Validation error and not the
// PermissionDenied of a refused sign-in. A missing passphrase, a wrong one and an empty one all
// have to end this way, without a prompt or a fallback.
TEST_F(SftpConnect, UnreadablePrivateKeyIsValidationError) {
  struct Case {
    const char* name;
    std::string pem;
    std::optional<std::string> passphrase;
  };
  std::string encrypted = test::read_file(peer_.key_encrypted);
  const Case cases[] = {
      {"not a key", "this is not a private key", std::nullopt},
      {"encrypted, no passphrase", encrypted, std::nullopt},
      {"encrypted, wrong passphrase", encrypted, std::string("wrong")},
      {"encrypted, empty passphrase", encrypted, std::string("")},
  };
  for (const auto& c : cases) {
    auto config = test::sftp_key_config(peer_, root());
    // Keeps "no passphrase" apart from "empty passphrase": phrase stays nullopt unless the case
    // supplies a string, even "".
    std::optional<SecretString> phrase;
    if (c.passphrase) phrase = SecretString(*c.passphrase);
    config.auth = SftpStorageConfig::PrivateKey{SecretString(c.pem), std::move(phrase)};
    auto conn = connect(std::move(config));
    ASSERT_FALSE(conn.has_value()) << c.name;
    EXPECT_EQ(conn.error().kind(), Kind::Validation) << c.name;
    EXPECT_TRUE(conn.error().message().starts_with("SFTP private key could not be read: ")) << conn.error().message();
  }
}

TEST_F(SftpConnect, FingerprintIsWhatSshKeygenPrints) {
  for (const auto& [pub, expected] : {std::pair{peer_.host_key_ed25519_pub, peer_.host_key_ed25519},
                                      std::pair{peer_.host_key_rsa_pub, peer_.host_key_rsa}}) {
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_import_pubkey_file(pub.c_str(), &key), SSH_OK) << pub;
    auto fp = sftp_host_key_fingerprint(key);
    // Freed before the ASSERT below, which returns from the test when it fails and would leak the
    // imported key.
    ssh_key_free(key);
    ASSERT_TRUE(fp.has_value());
    EXPECT_EQ(*fp, expected);
    // "SHA256:" takes 7 characters and a 32-byte digest takes 43 in base64 without its padding,
    // which makes 50. The next check confirms that the "=" is gone.
    EXPECT_EQ(fp->size(), 50u);
    EXPECT_EQ(fp->find('='), std::string::npos);
  }
}

// The pin is compared byte for byte, with no trimming and no folding of case. The variants are
// another key of the same server, lower case, a blank at either end, the prefix of 7 characters
// cut off, padding added, and an empty string. An empty pin is a pin that does not match, unlike a
// missing one, which gives "SFTP host key is not pinned".
TEST_F(SftpConnect, PinThatDiffersByAnyByteRefusesTheServer) {
  const std::string fp = peer_.host_key_ed25519;
  std::string lower = fp;
  // tolower() is undefined for negative values, hence the cast to unsigned char first.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string pins[] = {peer_.host_key_rsa, lower, " " + fp, fp + " ", fp.substr(7), fp + "=", ""};
  for (const auto& pin : pins) {
    auto config = test::sftp_password_config(peer_, root());
    config.known_host_key = pin;
    auto conn = connect(std::move(config));
    ASSERT_FALSE(conn.has_value()) << "[" << pin << "]";
    EXPECT_EQ(conn.error().kind(), Kind::Network);
    EXPECT_EQ(conn.error().message(), "SFTP server not reachable: Unknown server key") << "[" << pin << "]";
  }
}

TEST_F(SftpConnect, RefusedServerKeySeesNoSignInAttempt) {
  // Unknown user names make each connection's sign-in show in sshd's log.
  std::string refused_user = "vm-refused-" + sftp_random_suffix();
  std::string accepted_user = "vm-accepted-" + sftp_random_suffix();

  auto refused = test::sftp_password_config(peer_, root());
  refused.username = refused_user;
  // A fingerprint of the same server, but not of the key it presents, so the connection has to end
  // at the key check.
  refused.known_host_key = peer_.host_key_rsa;
  auto r = connect(std::move(refused));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SFTP server not reachable: Unknown server key");

  // The control: the pin matches here, so this attempt reaches the sign-in and fails there because
  // the user is unknown.
  auto accepted = test::sftp_password_config(peer_, root());
  accepted.username = accepted_user;
  auto a = connect(std::move(accepted));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "SFTP authentication failed");

  // Gives the next line its weight, since a log that records nothing would lack refused_user as
  // well.
  ASSERT_TRUE(test::sshd_log_mentions(peer_, accepted_user)) << "sshd's log does not show sign-ins";
  EXPECT_EQ(test::read_file(peer_.sshd_log).find(refused_user), std::string::npos);
}

// Shows that the pin is checked before the network is touched. An attempt on the silent listener
// would wait for the timeout of 5 seconds, so an answer within 2 seconds means that none was made.
TEST_F(SftpConnect, NoPinNoConnection) {
  auto config = test::sftp_password_config(peer_, root());
  config.known_host_key.reset();
  // Pointed at a listener that never answers: a connection attempt would time out.
  SilentListener silent;
  config.port = silent.port();
  auto started = std::chrono::steady_clock::now();
  auto conn = connect(std::move(config), SftpOptions{.connect_timeout = std::chrono::seconds(5)});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind(), Kind::Validation);
  EXPECT_EQ(conn.error().message(), "SFTP host key is not pinned");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// Two ways to get no server. On the closed port the connection is refused and the cause follows
// the fixed prefix; on the silent one the TCP connection succeeds, but no SSH reply comes, so
// connect_timeout has to end the wait.
TEST_F(SftpConnect, UnreachableAndSilentServers) {
  auto refused = test::sftp_password_config(peer_, root());
  refused.port = closed_port();
  auto r = connect(std::move(refused));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_TRUE(r.error().message().starts_with("SFTP server not reachable: ")) << r.error().message();
  // The message must be longer than its prefix, so that the cause is not lost.
  EXPECT_GT(r.error().message().size(), std::string("SFTP server not reachable: ").size());

  SilentListener silent;
  auto quiet = test::sftp_password_config(peer_, root());
  quiet.port = silent.port();
  auto started = std::chrono::steady_clock::now();
  auto q = connect(std::move(quiet), SftpOptions{.connect_timeout = std::chrono::milliseconds(800)});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind(), Kind::Network);
  EXPECT_EQ(q.error().message(), "SFTP connection timed out");
  // Far above the timeout of 800 milliseconds to allow for a slow machine, yet low enough to
  // notice a wait that ignores the option and runs on.
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vm
