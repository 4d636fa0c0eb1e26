/*
 * Reads a storage's encrypted config back into typed credentials, and sends changed ones the
 * opposite way. The fetch hands out the encryptor it built together with the credentials, so a
 * caller can pass that same object to the send without needing the key again.
 */
#include "commands/credentials/stored_storage_credentials.h"

#include "api_types/json/json.h"
#include "base/bytes.h"

namespace vm::desktop {

CommandResult<StoredStorageCredentials> fetch_stored_credentials(const HttpRemoteStorageApi& storages,
                                                                 const Uuid& storage_id, const SecretKey& dek) {
  auto stored = storages.get(storage_id);
  if (!stored)
    return std::unexpected(command_error_from_string("Failed to fetch storage: " + stored.error().to_string()));
  auto encrypted = EncryptedData::from_base64(stored->storage.config);
  if (!encrypted)
    return std::unexpected(
        command_error_from_string("Failed to parse encrypted config: " + encrypted.error().to_string()));
  auto encryptor = Encryptor::create(dek.span());
  if (!encryptor) return std::unexpected(command_error_from_core(encryptor.error()));
  auto plaintext = encryptor->decrypt_secret(*encrypted);
  if (!plaintext) return std::unexpected(command_error_from_core(plaintext.error()));
  // The parser gets a view over the decrypted bytes instead of a copy in a plain string, so no
  // second plaintext is made here that would need a wipe.
  auto credentials = json::from_json_bytes<api::StorageCredentials>(
      std::span<const std::uint8_t>(plaintext->data(), plaintext->size()));
  if (!credentials) return std::unexpected(command_error_from_json(credentials.error()));
  // The encryptor was built from the same `dek` that decrypted the config, so renewed credentials
  // stay readable to the next fetch.
  return StoredStorageCredentials{std::move(*credentials), std::move(*encryptor)};
}

CommandResult<api::ReauthRemoteStorageResponse> send_renewed_credentials(const HttpRemoteStorageApi& storages,
                                                                         const Uuid& storage_id,
                                                                         const Encryptor& encryptor,
                                                                         const api::StorageCredentials& credentials) {
  std::string plaintext = json::to_json(credentials);
  auto sealed = encryptor.encrypt(as_bytes(plaintext));
  // Wiped ahead of the error check, so a failed encryption leaves no plaintext behind either.
  wipe_string(plaintext);
  if (!sealed) return std::unexpected(command_error_from_core(sealed.error()));
  auto reply = storages.reauth({.id = storage_id, .config = sealed->to_base64()});
  if (!reply)
    return std::unexpected(command_error_from_string("Failed to reauth storage: " + reply.error().to_string()));
  return std::move(*reply);
}

}  // namespace vm::desktop
