#pragma once
// One SSH connection of the SFTP storage and the check of the server's key. libssh finishes
// the key exchange (the server proves it holds the key) before it returns from connecting;
// the key is checked right then, and a refused key ends the connection before any
// sign-in request is sent.
#include <libssh/libssh.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "adapters/storage/sftp/sftp_config.h"
#include "adapters/storage/sftp/sftp_session.h"
#include "base/result.h"

namespace vm {

struct SshSessionDeleter {
  void operator()(ssh_session session) const;
};
struct SshChannelDeleter {
  void operator()(ssh_channel channel) const;
};
using SshSessionPtr = std::unique_ptr<ssh_session_struct, SshSessionDeleter>;
using SshChannelPtr = std::unique_ptr<ssh_channel_struct, SshChannelDeleter>;

// The error of the server-key check.
class SftpHostKeyCheckError {
 public:
  enum class Kind { HostKey, Transport };
  // The key could not be encoded: "failed to encode SFTP host key: {message}".
  static SftpHostKeyCheckError host_key(std::string encoder_message);
  // An error of the SSH library, its text unchanged.
  static SftpHostKeyCheckError transport(std::string text);

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;
  ErrorSource as_cause() const;
  // Network "SFTP server not reachable: {display}", with this error as its source.
  StorageError as_unreachable() const;

 private:
  SftpHostKeyCheckError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "SHA256:" followed by the unpadded standard Base64 of the SHA-256 of the key's SSH wire
// encoding: 50 characters, as OpenSSH prints it.
std::expected<std::string, SftpHostKeyCheckError> sftp_host_key_fingerprint(ssh_key key);

// The server-key check of one connection attempt.
class SftpClientHandler {
 public:
  explicit SftpClientHandler(std::optional<std::string> expected_host_key)
      : expected_host_key_(std::move(expected_host_key)) {}

  // Accepts (true) when no key is expected or the fingerprint equals the expected text
  // byte for byte, and then records the fingerprint; refuses (false) otherwise.
  std::expected<bool, SftpHostKeyCheckError> verify_host_key(ssh_key key);
  const std::optional<std::string>& captured_host_key() const { return captured_host_key_; }

 private:
  std::optional<std::string> expected_host_key_;
  std::optional<std::string> captured_host_key_;
};

// An SSH session past the key exchange with an accepted server key.
struct SshTransport {
  SshSessionPtr handle;
  std::string host_key_fingerprint;
};

// A signed-in connection with its started SFTP session, used by one operation at a time
// (sftp_pool.h keeps it between operations). Dropping it ends the session.
class SftpConnection {
 public:
  SftpConnection(SshSessionPtr handle, SshChannelPtr channel, sftp::SftpSession sftp, std::string host_key_fingerprint)
      : handle_(std::move(handle)),
        channel_(std::move(channel)),
        sftp_session_(std::move(sftp)),
        host_key_fingerprint_(std::move(host_key_fingerprint)) {}

  sftp::SftpSession& sftp_session() { return *sftp_session_; }
  const std::string& host_key_fingerprint() const { return host_key_fingerprint_; }
  // Whether the connection can serve another operation: the SSH session is up, the channel
  // open and the SFTP session has seen no transport failure.
  bool usable() const;
  // The local end of the TCP connection (tests find the server's side by it).
  int socket() const { return ssh_get_fd(handle_.get()); }

 private:
  // Members go in reverse order: the SFTP session before its channel, the channel before
  // the SSH session.
  SshSessionPtr handle_;
  SshChannelPtr channel_;
  std::optional<sftp::SftpSession> sftp_session_;
  std::string host_key_fingerprint_;
};

// Up to the accepted server key: the pinned key is the expected one, none accepts any key.
StorageResult<SshTransport> open_sftp_transport(const SftpStorageConfig& credentials, const SftpOptions& options);
// Signs in with the password or the private key of the credentials.
StorageResult<void> sign_in_sftp(ssh_session session, const SftpStorageConfig& credentials, const SftpOptions& options);
// Opens the session channel and starts SFTP on it.
StorageResult<SftpConnection> start_sftp_session(SshTransport transport, const SftpOptions& options);
// All three: one signed-in connection with a started SFTP session. Refused (Validation)
// when no server key is pinned.
StorageResult<SftpConnection> connect_sftp(const SftpStorageConfig& credentials, const SftpOptions& options);

}  // namespace vm
