#pragma once
// The SFTP form's flat fields as the stored credentials record: the method named by a word,
// exactly one secret kept, the server's key pinned strictly. The connection test and the
// save both go through here, so a server that passed the test is saved as it was tested.
#include <cstdint>
#include <optional>
#include <string>

#include "api_types/remote_storage.h"
#include "api_types/secret_text.h"
#include "errors/error.h"

namespace vm::desktop {

// `auth_method` byte for byte: "password" needs a non-empty password (spaces count);
// "private_key", "private-key" or "key" need a key that is not blank, kept as received,
// with an empty passphrase read as none. The other method's secrets are dropped. Host,
// port, user, folder and fingerprint pass through untested. Refusals (Internal):
// "Unsupported SFTP authentication method. Use password or private_key.", "Password is
// required for SFTP password authentication.", "SSH private key is required for SFTP
// private key authentication."
CommandResult<api::SftpCredentials> sftp_credentials_from_request(std::string host, std::uint16_t port,
                                                                  std::string username, const std::string& auth_method,
                                                                  std::optional<SecretText> password,
                                                                  std::optional<SecretText> private_key_pem,
                                                                  std::optional<SecretText> private_key_passphrase,
                                                                  std::string remote_root_path,
                                                                  std::optional<std::string> known_host_key);

}  // namespace vm::desktop
