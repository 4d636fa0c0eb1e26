/*
 * Runs test_connection() against the SFTP peer and checks both its report and what it leaves
 * behind. Without a pin it reports the server's key and stops before signing in; with a matching
 * pin it signs in, creates a missing root and tries to write there. The tests inspect the peer's
 * folders through the local file system and use sshd's log to show that a sign-in did not happen.
 */
#include "support/files/temp_dir.h"
#include "support/storages/sftp_peer.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using Kind = StorageError::Kind;

class SftpConnectionCheck : public test::SftpPeerTest {
 protected:
  void SetUp() override {
    SftpPeerTest::SetUp();
    // A fatal failure in the base SetUp() returns from that function only, so this one has to stop
    // by itself before it uses peer_.
    if (HasFatalFailure()) return;
    root_ = test::fresh_sftp_root(peer_);
  }
  // is_directory() goes first, because is_empty() throws on a missing path and is also true for a
  // file of zero bytes.
  bool is_empty_dir(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }
  fs::path root_;
};

TEST_F(SftpConnectionCheck, WithoutPinReportsTheKeyAndSignsInToNothing) {
  std::string unpinned_user = "vm-unpinned-" + sftp_random_suffix();
  auto config = test::sftp_password_config(peer_, root_);
  config.username = unpinned_user;
  config.known_host_key.reset();
  auto r = SftpStorageAdaptor::test_connection(std::move(config));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->host_key_fingerprint, peer_.host_key_ed25519);
  EXPECT_FALSE(r->root_exists);
  EXPECT_FALSE(r->root_writable);
  EXPECT_FALSE(fs::exists(root_));

  // A sign-in attempt by an unknown user shows in the log; the unpinned test made none.
  std::string probe_user = "vm-probe-" + sftp_random_suffix();
  // This config keeps its pin, so the check goes on to the sign-in, where the unknown user is
  // refused.
  auto probe = test::sftp_password_config(peer_, root_);
  probe.username = probe_user;
  EXPECT_FALSE(SftpStorageAdaptor::test_connection(std::move(probe)).has_value());
  // The probe's name must be in the log first: it proves that such attempts are recorded, and only
  // then does the absence of unpinned_user mean anything.
  ASSERT_TRUE(test::sshd_log_mentions(peer_, probe_user));
  EXPECT_EQ(test::read_file(peer_.sshd_log).find(unpinned_user), std::string::npos);
}

// The root is passed with "//" at its end and must still be recognised as the existing folder.
// Being empty afterwards shows that the write trial cleans up after itself.
TEST_F(SftpConnectionCheck, ExistingRootIsWrittenAndLeftEmpty) {
  test::make_shared_dir(root_);
  auto r = SftpStorageAdaptor::test_connection(test::sftp_key_config(peer_, root_.string() + "//"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->host_key_fingerprint, peer_.host_key_ed25519);
  EXPECT_TRUE(r->root_exists);
  EXPECT_TRUE(r->root_writable);
  EXPECT_TRUE(is_empty_dir(root_));
}

// root_exists describes the state before the check, so it is false although the folder is there
// afterwards. A missing parent must be made before its child, here root_, then "a", then "b".
TEST_F(SftpConnectionCheck, MissingRootIsCreatedLevelByLevel) {
  fs::path nested = root_ / "a" / "b";
  auto r = SftpStorageAdaptor::test_connection(test::sftp_password_config(peer_, nested));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->root_exists);
  EXPECT_TRUE(r->root_writable);
  EXPECT_TRUE(is_empty_dir(nested));
}

TEST_F(SftpConnectionCheck, FailuresEndTheTestWithTheirContext) {
  // A folder of root's, where the test users may neither create nor write.
  fs::create_directories(root_ / "sealed");
  struct Case {
    const char* name;
    fs::path root;
    Kind kind;
    std::string message_start;
  };
  // The cases stop at different steps. "inner" is missing and cannot be created inside "sealed";
  // "sealed" and "/" already exist, so the check gets as far as opening a file and fails there.
  const Case cases[] = {
      {"folder that cannot be created", root_ / "sealed" / "inner", Kind::PermissionDenied,
       "failed to create SFTP directory: Permission denied"},
      {"file that cannot be written", root_ / "sealed", Kind::PermissionDenied,
       "failed to open SFTP file for writing: Permission denied"},
      {"the server's root", "/", Kind::PermissionDenied, "failed to open SFTP file for writing: Permission denied"},
  };
  for (const auto& c : cases) {
    auto r = SftpStorageAdaptor::test_connection(test::sftp_key_config(peer_, c.root));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << c.name << ": " << r.error().message();
  }
  EXPECT_TRUE(fs::is_empty(root_ / "sealed"));
}

// The wrong pin is a real fingerprint of the same server, but of its RSA key, while the connection
// presents the ed25519 one.
TEST_F(SftpConnectionCheck, WrongPinOrBadRecordTouchesNothing) {
  auto wrong = test::sftp_key_config(peer_, root_);
  wrong.known_host_key = peer_.host_key_rsa;
  auto r = SftpStorageAdaptor::test_connection(std::move(wrong));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_EQ(r.error().message(), "SFTP server not reachable: Unknown server key");

  auto invalid = test::sftp_key_config(peer_, root_);
  invalid.port = 0;
  auto v = SftpStorageAdaptor::test_connection(std::move(invalid));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "SFTP port must be between 1 and 65535");
  // Covers both attempts: a check that got past sign-in would have created the missing root.
  EXPECT_FALSE(fs::exists(root_));
}

}  // namespace
}  // namespace vm
