/*
 * Turns the separate fields of an SFTP form into one credentials record, choosing the
 * authentication kind by the method word and refusing when that method's secret is missing. It
 * contacts no server.
 */
#include "commands/credentials/sftp_credentials.h"

#include "domain/utf8.h"

namespace vm::desktop {

// The parameters are taken by value so that the accepted ones can be moved into the record; a
// refusal returns before any record is built.
CommandResult<api::SftpCredentials> sftp_credentials_from_request(std::string host, std::uint16_t port,
                                                                  std::string username, const std::string& auth_method,
                                                                  std::optional<SecretText> password,
                                                                  std::optional<SecretText> private_key_pem,
                                                                  std::optional<SecretText> private_key_passphrase,
                                                                  std::string remote_root_path,
                                                                  std::optional<std::string> known_host_key) {
  api::SftpAuthConfig auth;
  // The comparison is exact: "Password" with a capital falls through to the unsupported-method
  // refusal.
  if (auth_method == "password") {
    // Only emptiness is tested, so a password of a single space is accepted.
    if (!password || password->empty())
      return std::unexpected(command_error_from_string("Password is required for SFTP password authentication."));
    auth.kind = api::SftpAuthConfig::Kind::Password;
    auth.password = std::move(*password);
  } else if (auth_method == "private_key" || auth_method == "private-key" || auth_method == "key") {
    // Trimming serves this test alone. A key of only spaces and line breaks is refused, while any
    // other is stored with its surrounding white space intact.
    if (!private_key_pem || trim_unicode_white_space(private_key_pem->view()).empty())
      return std::unexpected(
          command_error_from_string("SSH private key is required for SFTP private key authentication."));
    auth.kind = api::SftpAuthConfig::Kind::PrivateKey;
    auth.private_key_pem = std::move(*private_key_pem);
    // An empty passphrase field leaves auth.passphrase unset, as if none had been sent.
    if (private_key_passphrase && !private_key_passphrase->empty())
      auth.passphrase = std::move(*private_key_passphrase);
  } else {
    return std::unexpected(
        command_error_from_string("Unsupported SFTP authentication method. Use password or private_key."));
  }
  // The host key policy is always Strict, even when known_host_key is empty; the caller has no
  // parameter to relax it.
  return api::SftpCredentials{.host = std::move(host),
                              .port = port,
                              .username = std::move(username),
                              .auth = std::move(auth),
                              .remote_root_path = std::move(remote_root_path),
                              .host_key_policy = api::SftpHostKeyPolicy::Strict,
                              .known_host_key = std::move(known_host_key)};
}

}  // namespace vm::desktop
