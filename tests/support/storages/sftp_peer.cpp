/*
 * Reads the SFTP peer's description from the environment and builds sign-ins for it, either as
 * adaptor configurations or as an API record. The environment is read anew on each call, and a
 * peer is returned only when every variable is present. Each sign-in takes a root path, which the
 * caller gets as a fresh name and may create as a folder open to the server's users. Because the
 * server's files are local, its log can be searched directly for traces of what a test did.
 */
#include "support/storages/sftp_peer.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/files/temp_dir.h"

namespace vm::test {
namespace {

// Returns an empty string for an unset or empty variable and appends its name to the list, so one
// pass reports all gaps, as in "SFTP_TEST_HOST, SFTP_TEST_PORT".
std::string env(const char* name, std::string* missing) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    if (missing) *missing += std::string(missing->empty() ? "" : ", ") + name;
    return {};
  }
  return v;
}

}  // namespace

std::optional<SftpPeer> sftp_peer(std::string* missing) {
  // Collected locally because the caller may pass null; the caller's string is written only on
  // failure.
  std::string absent;
  SftpPeer p;
  p.host = env("SFTP_TEST_HOST", &absent);
  std::string port = env("SFTP_TEST_PORT", &absent);
  p.password_user = env("SFTP_TEST_PASSWORD_USER", &absent);
  p.password = env("SFTP_TEST_PASSWORD", &absent);
  p.key_user = env("SFTP_TEST_KEY_USER", &absent);
  p.key_ed25519 = env("SFTP_TEST_KEY_ED25519", &absent);
  p.key_rsa = env("SFTP_TEST_KEY_RSA", &absent);
  p.key_encrypted = env("SFTP_TEST_KEY_ENCRYPTED", &absent);
  p.key_passphrase = env("SFTP_TEST_KEY_PASSPHRASE", &absent);
  p.host_key_ed25519 = env("SFTP_TEST_HOST_KEY_ED25519", &absent);
  p.host_key_rsa = env("SFTP_TEST_HOST_KEY_RSA", &absent);
  p.host_key_ed25519_pub = env("SFTP_TEST_HOST_KEY_ED25519_PUB", &absent);
  p.host_key_rsa_pub = env("SFTP_TEST_HOST_KEY_RSA_PUB", &absent);
  p.data_dir = env("SFTP_TEST_DATA_DIR", &absent);
  p.sshd_log = env("SFTP_TEST_SSHD_LOG", &absent);
  std::string max = env("SFTP_TEST_MAX_FILE_BYTES", &absent);
  // This must come before the number conversions: std::stoul and std::stoull throw on an empty
  // string.
  if (!absent.empty()) {
    if (missing) *missing = absent;
    return std::nullopt;
  }
  p.port = static_cast<std::uint16_t>(std::stoul(port));
  p.max_file_bytes = std::stoull(max);
  return p;
}

// Only composes the path; nothing is created on disk.
std::filesystem::path fresh_sftp_root(const SftpPeer& peer) { return peer.data_dir / ("t-" + sftp_random_suffix()); }

void make_shared_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Set separately because the umask limits the mode create_directories gives. Only the last
  // folder is opened up; parents created on the way keep their default mode.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
}

SftpStorageConfig sftp_private_key_config(const SftpPeer& peer, const std::filesystem::path& root,
                                          const std::filesystem::path& key_file,
                                          std::optional<std::string> passphrase) {
  SftpStorageConfig c;
  c.host = peer.host;
  c.port = peer.port;
  c.username = peer.key_user;
  std::optional<SecretString> phrase;
  // No passphrase stays distinct from an empty one: only a given value, even "", is passed on.
  if (passphrase) phrase = SecretString(*passphrase);
  // The configuration carries the key's text, so the file is read now and later changes to it have
  // no effect.
  c.auth = SftpStorageConfig::PrivateKey{SecretString(read_file(key_file)), std::move(phrase)};
  c.remote_root_path = root.string();
  c.known_host_key = peer.host_key_ed25519;
  return c;
}

SftpStorageConfig sftp_key_config(const SftpPeer& peer, const std::filesystem::path& root) {
  return sftp_private_key_config(peer, root, peer.key_ed25519);
}

// Mirrors sftp_key_config() field by field in the API's types; a change to one sign-in belongs in
// the other as well.
api::SftpCredentials sftp_key_credentials(const SftpPeer& peer, const std::filesystem::path& root) {
  return {.host = peer.host,
          .port = peer.port,
          .username = peer.key_user,
          .auth = {.kind = api::SftpAuthConfig::Kind::PrivateKey,
                   .private_key_pem = SecretText(read_file(peer.key_ed25519))},
          .remote_root_path = root.string(),
          .known_host_key = peer.host_key_ed25519};
}

SftpStorageConfig sftp_password_config(const SftpPeer& peer, const std::filesystem::path& root) {
  SftpStorageConfig c;
  c.host = peer.host;
  c.port = peer.port;
  c.username = peer.password_user;
  c.auth = SftpStorageConfig::Password{SecretString(peer.password)};
  c.remote_root_path = root.string();
  c.known_host_key = peer.host_key_ed25519;
  return c;
}

// Looks at 0, 100, ... 4900 ms and gives up after about five seconds, since the server may write
// its log later than the client sees the result. Each look reads the whole file from the start, so
// lines from earlier tests match too; pass text that is unique to the test, such as its fresh
// root.
bool sshd_log_mentions(const SftpPeer& peer, const std::string& text) {
  for (int i = 0; i < 50; ++i) {
    if (read_file(peer.sshd_log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace vm::test
