#pragma once
// The OpenSSH peer that scripts/peers.d/sshd.sh starts, as its SFTP_TEST_* variables
// describe it, and credentials for it. The server's files lie on this machine, so tests
// look at and prepare them directly.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "adapters/storage/sftp/sftp_storage_adaptor.h"
#include "api_types/remote_storage.h"

namespace vm::test {

struct SftpPeer {
  std::string host;
  std::uint16_t port = 0;
  std::string password_user;
  std::string password;
  std::string key_user;
  std::filesystem::path key_ed25519, key_rsa, key_encrypted;
  std::string key_passphrase;
  std::string host_key_ed25519, host_key_rsa;  // fingerprints as ssh-keygen prints them
  std::filesystem::path host_key_ed25519_pub, host_key_rsa_pub;
  std::filesystem::path data_dir;  // world-writable; every test takes a fresh folder in it
  std::filesystem::path sshd_log;
  std::uint64_t max_file_bytes = 0;  // the server cuts off uploads beyond this
};

// The peer, or none when a variable is missing; `missing` then names them.
std::optional<SftpPeer> sftp_peer(std::string* missing = nullptr);

// A path under the peer's data folder that does not exist yet.
std::filesystem::path fresh_sftp_root(const SftpPeer& peer);
// A folder the test users may write in.
void make_shared_dir(const std::filesystem::path& dir);

// Signed in as the key user with the ed25519 key, the server's key pinned.
SftpStorageConfig sftp_key_config(const SftpPeer& peer, const std::filesystem::path& root);
// The same sign-in as the storage record a user's SFTP storage stores.
api::SftpCredentials sftp_key_credentials(const SftpPeer& peer, const std::filesystem::path& root);
SftpStorageConfig sftp_password_config(const SftpPeer& peer, const std::filesystem::path& root);
SftpStorageConfig sftp_private_key_config(const SftpPeer& peer, const std::filesystem::path& root,
                                          const std::filesystem::path& key_file,
                                          std::optional<std::string> passphrase = std::nullopt);

// Waits (a few seconds at most) until the server's log mentions `text`.
bool sshd_log_mentions(const SftpPeer& peer, const std::string& text);

// Fails the test, naming the missing variables, when the peer is not running.
class SftpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    auto p = sftp_peer(&missing);
    ASSERT_TRUE(p) << "the SFTP peer's variables are missing (" << missing
                   << "); start it with: eval \"$(scripts/peers start /tmp/peers)\"";
    peer_ = *p;
  }
  SftpPeer peer_;
};

}  // namespace vm::test
