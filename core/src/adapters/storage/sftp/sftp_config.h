#pragma once
// What the SFTP storage is built from: the fields of the stored SFTP credentials record, the
// secrets in wiping buffers, and the time limits of its connections.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api_types/remote_storage.h"
#include "base/result.h"
#include "domain/secret.h"

namespace vm {

struct SftpStorageConfig {
  struct Password {
    SecretString password;
  };
  struct PrivateKey {
    SecretString private_key_pem;  // as the user supplied it
    std::optional<SecretString> passphrase;
  };
  using Auth = std::variant<Password, PrivateKey>;
  // Kept with the credentials; the server-key check depends on known_host_key alone.
  enum class HostKeyPolicy { Strict, TrustOnFirstUse };

  std::string host;
  std::uint16_t port = 0;
  std::string username;
  Auth auth;
  std::string remote_root_path;
  HostKeyPolicy host_key_policy = HostKeyPolicy::Strict;
  // "SHA256:" and the unpadded Base64 of the key's digest, compared byte for byte.
  std::optional<std::string> known_host_key;

  SftpStorageConfig clone() const;
};

// The configuration of the stored Sftp credentials; the record is not changed.
SftpStorageConfig sftp_config_from(const api::SftpCredentials& record);

// Time limits of a connection. The defaults are the product's; tests shorten them.
struct SftpOptions {
  // Name resolution, TCP connection and key exchange together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // The whole sign-in, key decoding included.
  std::chrono::milliseconds auth_timeout{std::chrono::seconds(30)};
  // Each request while the SFTP session starts, and each request after that.
  std::chrono::milliseconds start_request_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // Off only to exercise the replace-after-refused-rename path against OpenSSH, which
  // offers the atomic rename.
  bool use_posix_rename = true;
};

// The construction checks, in order: host, port, username, the remote folder, the secret.
StorageResult<void> validate_sftp_config(const SftpStorageConfig& credentials);
// Trimmed; must start with "/"; trailing slashes removed ("/" stays "/").
StorageResult<std::string> normalize_sftp_remote_root(std::string_view path);

}  // namespace vm
