#include "adapters/storage/sftp/sftp_connection.h"

#include <cstring>
#include <mutex>

#include "adapters/storage/sftp/sftp_error.h"
#include "api_types/base64.h"

namespace vm {
namespace {

using Clock = std::chrono::steady_clock;

// The algorithm lists in order of preference, as far as libssh 0.10 goes. Left out because
// libssh 0.10 lacks them: mlkem768x25519-sha256, diffie-hellman-group17-sha512 and
// diffie-hellman-group15-sha512. The markers ext-info-c and kex-strict-c-v00@openssh.com
// are added by libssh itself (the server-side markers are not a client's to send).
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
// Signature algorithms our own keys may sign with: an RSA key signs with rsa-sha2-512 or
// rsa-sha2-256, never with SHA-1 ssh-rsa, so a server that offers neither refuses it.
constexpr const char* kUserKeySignatures =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256";
constexpr std::uint64_t kRekeyBytes = 1ull << 30;
constexpr std::uint32_t kRekeySeconds = 3600;

std::string session_error(ssh_session s) {
  const char* e = ssh_get_error(s);
  return (e && *e) ? e : "unknown SSH error";
}

// libssh waits at most this long in each blocking call from now on.
bool set_wait_limit(ssh_session s, std::chrono::milliseconds limit) {
  long sec = static_cast<long>(limit.count() / 1000);
  long usec = static_cast<long>(limit.count() % 1000) * 1000;
  return ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec) == SSH_OK;
}

// Channel window (2 MiB), packet size (32 KiB), message buffer and the 60-second
// inactivity limit have no setting in libssh 0.10: its channel window grows on its own,
// its packets are 32 KiB, and the request time limit bounds every wait instead. Neither
// does the group-exchange size (libssh asks for 2048 to 8192 bits).
StorageResult<void> configure(ssh_session s, const SftpStorageConfig& c, std::chrono::milliseconds connect_limit) {
  unsigned int port = c.port;
  bool no = false;
  // Without it every exchange waits for the server's delayed acknowledgement.
  int nodelay = 1;
  std::uint64_t rekey_bytes = kRekeyBytes;
  std::uint32_t rekey_seconds = kRekeySeconds;
  bool ok = ssh_options_set(s, SSH_OPTIONS_HOST, c.host.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_USER, c.username.c_str()) == SSH_OK &&
            // No ~/.ssh/config, known-hosts file, agent or identity files: the stored
            // credentials are the whole configuration.
            ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeys) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, kMacs) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, kMacs) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, kCompression) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, kCompression) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kUserKeySignatures) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay) == SSH_OK && set_wait_limit(s, connect_limit);
  if (!ok) return std::unexpected(StorageError::internal("failed to configure SFTP connection: " + session_error(s)));
  return {};
}

bool reached(Clock::time_point started, std::chrono::milliseconds limit) { return Clock::now() - started >= limit; }

// A NUL-terminated copy for libssh's C interface, wiped when dropped.
SecretBytes c_string(std::string_view secret) {
  SecretBytes b(secret.size() + 1);
  if (!secret.empty()) std::memcpy(b.data(), secret.data(), secret.size());
  return b;
}
const char* as_c(const SecretBytes& b) { return reinterpret_cast<const char*>(b.data()); }

}  // namespace

void SshSessionDeleter::operator()(ssh_session session) const {
  if (ssh_is_connected(session)) ssh_disconnect(session);
  ssh_free(session);
}
void SshChannelDeleter::operator()(ssh_channel channel) const { ssh_channel_free(channel); }

bool SftpConnection::usable() const {
  return sftp_session_ && sftp_session_->usable() && ssh_is_connected(handle_.get()) &&
         ssh_channel_is_open(channel_.get()) && !ssh_channel_is_eof(channel_.get());
}

SftpHostKeyCheckError SftpHostKeyCheckError::host_key(std::string encoder_message) {
  return {Kind::HostKey, std::move(encoder_message)};
}
SftpHostKeyCheckError SftpHostKeyCheckError::transport(std::string text) { return {Kind::Transport, std::move(text)}; }

std::string SftpHostKeyCheckError::display() const {
  return kind_ == Kind::HostKey ? "failed to encode SFTP host key: " + text_ : text_;
}
std::string SftpHostKeyCheckError::debug() const {
  return (kind_ == Kind::HostKey ? "HostKey(\"" : "Transport(\"") + text_ + "\")";
}
StorageError SftpHostKeyCheckError::as_unreachable() const {
  return StorageError::network(std::string(kSftpUnreachableText) + ": " + display(), as_cause());
}
ErrorSource SftpHostKeyCheckError::as_cause() const {
  return make_cause(kind_ == Kind::HostKey ? "HostKey" : "Transport", display());
}

std::expected<std::string, SftpHostKeyCheckError> sftp_host_key_fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (key == nullptr || ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK)
    return std::unexpected(SftpHostKeyCheckError::host_key("the key has no SSH wire encoding"));
  std::string b64 = base64_encode(std::span<const std::uint8_t>(hash, length));
  ssh_clean_pubkey_hash(&hash);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::expected<bool, SftpHostKeyCheckError> SftpClientHandler::verify_host_key(ssh_key key) {
  auto fingerprint = sftp_host_key_fingerprint(key);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  if (expected_host_key_ && *expected_host_key_ != *fingerprint) return false;
  captured_host_key_ = std::move(*fingerprint);
  return true;
}

StorageResult<SshTransport> open_sftp_transport(const SftpStorageConfig& credentials, const SftpOptions& options) {
  static std::once_flag init;
  std::call_once(init, [] { ssh_init(); });

  SshSessionPtr session(ssh_new());
  if (!session) return std::unexpected(StorageError::internal("failed to create SSH session"));
  if (auto configured = configure(session.get(), credentials, options.connect_timeout); !configured)
    return std::unexpected(configured.error());

  SftpClientHandler handler(credentials.known_host_key);
  auto started = Clock::now();
  if (ssh_connect(session.get()) != SSH_OK) {
    if (reached(started, options.connect_timeout))
      return std::unexpected(StorageError::network(std::string(kSftpConnectionTimedOutText)));
    return std::unexpected(SftpHostKeyCheckError::transport(session_error(session.get())).as_unreachable());
  }

  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session.get(), &key) != SSH_OK)
    return std::unexpected(SftpHostKeyCheckError::host_key(session_error(session.get())).as_unreachable());
  auto verdict = handler.verify_host_key(key);
  ssh_key_free(key);
  if (!verdict) return std::unexpected(verdict.error().as_unreachable());
  if (!*verdict)
    return std::unexpected(SftpHostKeyCheckError::transport(std::string(kSftpUnknownServerKeyText)).as_unreachable());
  if (!handler.captured_host_key()) return std::unexpected(StorageError::internal("SFTP host key was not captured"));
  return SshTransport{std::move(session), *handler.captured_host_key()};
}

StorageResult<void> sign_in_sftp(ssh_session session, const SftpStorageConfig& credentials,
                                 const SftpOptions& options) {
  auto started = Clock::now();
  int rc = SSH_AUTH_ERROR;
  if (!set_wait_limit(session, options.auth_timeout))
    return std::unexpected(StorageError::internal("failed to configure SFTP connection: " + session_error(session)));

  if (const auto* password = std::get_if<SftpStorageConfig::Password>(&credentials.auth)) {
    auto secret = c_string(password->password.view());
    rc = ssh_userauth_password(session, nullptr, as_c(secret));
  } else {
    const auto& key = std::get<SftpStorageConfig::PrivateKey>(credentials.auth);
    auto pem = c_string(key.private_key_pem.view());
    // With no passphrase libssh would let OpenSSL ask on the terminal for one; an empty
    // text decodes an unencrypted key just the same and fails an encrypted one at once.
    auto passphrase = c_string(key.passphrase ? key.passphrase->view() : std::string_view());
    ssh_key decoded = nullptr;
    if (ssh_pki_import_privkey_base64(as_c(pem), as_c(passphrase), nullptr, nullptr, &decoded) != SSH_OK) {
      std::string why = key.passphrase ? "not a supported private-key format, or the passphrase is wrong"
                                       : "not a supported private-key format, or encrypted and no passphrase is stored";
      return std::unexpected(
          StorageError::validation(std::string(kSftpKeyUnreadableText) + ": " + why, make_cause("KeyDecode", why)));
    }
    rc = ssh_userauth_publickey(session, nullptr, decoded);
    ssh_key_free(decoded);
  }

  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_AGAIN || reached(started, options.auth_timeout))
    return std::unexpected(StorageError::network(std::string(kSftpAuthTimedOutText)));
  if (rc == SSH_AUTH_ERROR) {
    std::string text = session_error(session);
    return std::unexpected(
        StorageError::permission_denied(std::string(kSftpAuthFailedText) + ": " + text, make_cause("Ssh", text)));
  }
  // Refused, or accepted only in part (another method wanted).
  return std::unexpected(StorageError::permission_denied(std::string(kSftpAuthFailedText)));
}

StorageResult<SftpConnection> start_sftp_session(SshTransport transport, const SftpOptions& options) {
  ssh_session session = transport.handle.get();
  SshChannelPtr channel(ssh_channel_new(session));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    std::string text = session_error(session);
    return std::unexpected(
        StorageError::network("failed to open SFTP session channel: " + text, make_cause("Ssh", text)));
  }
  set_wait_limit(session, options.start_request_timeout);
  if (ssh_channel_request_subsystem(channel.get(), "sftp") != SSH_OK) {
    std::string text = session_error(session);
    // libssh waits for the server's answer: a refusal is the SFTP start failing.
    if (ssh_get_error_code(session) == SSH_REQUEST_DENIED)
      return std::unexpected(map_sftp_error(sftp::SftpFailure::protocol(text), "failed to start SFTP session"));
    return std::unexpected(StorageError::network("SFTP subsystem unavailable: " + text, make_cause("Ssh", text)));
  }
  auto sftp = sftp::SftpSession::start(channel.get(), options.start_request_timeout);
  if (!sftp) return std::unexpected(map_sftp_error(sftp.error(), "failed to start SFTP session"));
  sftp->set_request_timeout(options.request_timeout);
  // Bounds libssh's own waits too, such as a write waiting for the server's window.
  set_wait_limit(session, options.request_timeout);
  return SftpConnection(std::move(transport.handle), std::move(channel), std::move(*sftp),
                        std::move(transport.host_key_fingerprint));
}

StorageResult<SftpConnection> connect_sftp(const SftpStorageConfig& credentials, const SftpOptions& options) {
  if (!credentials.known_host_key) return std::unexpected(StorageError::validation("SFTP host key is not pinned"));
  auto transport = open_sftp_transport(credentials, options);
  if (!transport) return std::unexpected(transport.error());
  if (auto signed_in = sign_in_sftp(transport->handle.get(), credentials, options); !signed_in)
    return std::unexpected(signed_in.error());
  return start_sftp_session(std::move(*transport), options);
}

}  // namespace vm
