/*
 * Turns a set of storage credentials into a registered storage in a single pass: serialise,
 * encrypt, wipe, Base64, register. Each step runs only if the one before it succeeded, so nothing
 * is sent to the service unless the encryption worked.
 */
#include "commands/credentials/storage_registration.h"

#include "applications/config/configuration_services.h"
#include "base/bytes.h"
#include "domain/encryption.h"

namespace vm::desktop {

CommandResult<api::CreateRemoteStorageResponse> register_encrypted_storage(const CoreServices& services,
                                                                           const SecretKey& dek, std::string name,
                                                                           const api::StorageCredentials& credentials) {
  std::string plaintext = json::to_json(credentials);
  auto encryptor = Encryptor::create(dek.span());
  if (!encryptor) {
    // This return leaves before the wipe below, so the plaintext needs its own.
    wipe_string(plaintext);
    return std::unexpected(command_error_from_core(encryptor.error()));
  }
  auto sealed = encryptor->encrypt(as_bytes(plaintext));
  // Wiped before the result is looked at, so success and failure both pass through it.
  wipe_string(plaintext);
  if (!sealed) return std::unexpected(command_error_from_core(sealed.error()));
  auto id = register_storage_core(
      services, {.name = std::move(name), .storage_type = credentials.type(), .config = sealed->to_base64()});
  if (!id) return std::unexpected(command_error_from_core(id.error()));
  return api::CreateRemoteStorageResponse{*id};
}

}  // namespace vm::desktop
