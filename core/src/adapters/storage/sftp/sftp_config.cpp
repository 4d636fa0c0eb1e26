/*
 * Turns a stored credentials record into the configuration that the connection code reads, and
 * checks that configuration. Conversion copies the fields as they stand and checks nothing, so
 * validation is a separate call on its result. Validation reports the first failing check and runs
 * the remote folder through the same normalizer that yields the trimmed path.
 */
#include "adapters/storage/sftp/sftp_config.h"

#include "domain/utf8.h"

namespace vm {
namespace {

bool is_blank(std::string_view s) { return trim_unicode_white_space(s).empty(); }

}  // namespace

SftpStorageConfig SftpStorageConfig::clone() const {
  SftpStorageConfig c;
  c.host = host;
  c.port = port;
  c.username = username;
  // The variant holds one of two alternatives, so when this is not a Password the std::get below
  // cannot throw.
  if (const auto* p = std::get_if<Password>(&auth)) {
    c.auth = Password{p->password.clone()};
  } else {
    const auto& k = std::get<PrivateKey>(auth);
    std::optional<SecretString> passphrase;
    if (k.passphrase) passphrase = k.passphrase->clone();
    c.auth = PrivateKey{k.private_key_pem.clone(), std::move(passphrase)};
  }
  c.remote_root_path = remote_root_path;
  c.host_key_policy = host_key_policy;
  c.known_host_key = known_host_key;
  return c;
}

StorageResult<std::string> normalize_sftp_remote_root(std::string_view path) {
  std::string_view t = trim_unicode_white_space(path);
  if (t.empty()) return std::unexpected(StorageError::validation("SFTP remote folder is required"));
  if (!t.starts_with('/')) return std::unexpected(StorageError::validation("SFTP remote folder must start with /"));
  // Returned before the loop, which would strip the lone slash and leave an empty text.
  if (t == "/") return std::string("/");
  while (t.ends_with('/')) t.remove_suffix(1);
  return std::string(t);
}

StorageResult<void> validate_sftp_config(const SftpStorageConfig& c) {
  if (is_blank(c.host)) return std::unexpected(StorageError::validation("SFTP server is required"));
  // The port is 16 bits wide, so 0 is the one value outside the range.
  if (c.port == 0) return std::unexpected(StorageError::validation("SFTP port must be between 1 and 65535"));
  if (is_blank(c.username)) return std::unexpected(StorageError::validation("SFTP username is required"));
  // Just the error is used: " /data/ " passes, and the configuration keeps it untrimmed.
  if (auto root = normalize_sftp_remote_root(c.remote_root_path); !root) return std::unexpected(root.error());
  if (const auto* p = std::get_if<SftpStorageConfig::Password>(&c.auth)) {
    // Not trimmed, unlike the key below: a password of spaces alone is accepted.
    if (p->password.empty()) return std::unexpected(StorageError::validation("SFTP password is required"));
  } else if (is_blank(std::get<SftpStorageConfig::PrivateKey>(c.auth).private_key_pem.view())) {
    return std::unexpected(StorageError::validation("SFTP private key is required"));
  }
  return {};
}

SftpStorageConfig sftp_config_from(const api::SftpCredentials& r) {
  SftpStorageConfig c;
  c.host = r.host;
  c.port = r.port;
  c.username = r.username;
  if (r.auth.kind == api::SftpAuthConfig::Kind::Password) {
    c.auth = SftpStorageConfig::Password{SecretString(r.auth.password.view())};
  } else {
    SftpStorageConfig::PrivateKey key{SecretString(r.auth.private_key_pem.view()), std::nullopt};
    // An absent passphrase stays absent rather than becoming empty, since sign-in words its
    // key-decoding error by that difference.
    if (r.auth.passphrase) key.passphrase = SecretString(r.auth.passphrase->view());
    c.auth = std::move(key);
  }
  c.remote_root_path = r.remote_root_path;
  c.host_key_policy = r.host_key_policy == api::SftpHostKeyPolicy::Strict
                          ? SftpStorageConfig::HostKeyPolicy::Strict
                          : SftpStorageConfig::HostKeyPolicy::TrustOnFirstUse;
  c.known_host_key = r.known_host_key;
  return c;
}

}  // namespace vm
