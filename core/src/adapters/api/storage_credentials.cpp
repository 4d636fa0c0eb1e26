/*
 * Turns a storage record's encrypted configuration into usable credentials: base64 to sealed data,
 * sealed data to plaintext, plaintext to a record. The first step that fails ends the chain and
 * its error is returned as a StorageError.
 */
#include "adapters/api/storage_credentials.h"

#include "api_types/json/json.h"
#include "domain/json_error.h"

namespace vm {

StorageResult<api::StorageCredentials> decrypt_storage_credentials(const Base64EncryptedData& config,
                                                                   const Encryptor& dek) {
  auto sealed = EncryptedData::from_base64(config);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto plaintext = dek.decrypt_secret(*sealed);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  // Parses straight from the decrypted buffer, without a copy of the secret text in a string here.
  auto credentials = json::from_json_bytes<api::StorageCredentials>(plaintext->span());
  if (!credentials) return std::unexpected(storage_error_from_json(credentials.error()));
  return std::move(*credentials);
}

StorageResult<api::StorageCredentials> fetch_storage_credentials(const HttpRemoteStorageApi& storages,
                                                                 const Uuid& storage_id, const Encryptor& dek) {
  // An API error has another type, so it is converted before it is returned.
  auto record = storages.get(storage_id);
  if (!record) return std::unexpected(storage_error_from_api(record.error()));
  return decrypt_storage_credentials(record->storage.config, dek);
}

}  // namespace vm
