#pragma once
// A storage's credentials out of the service's record: its "config", encrypted under the
// data-encryption key itself, decrypted here and nowhere else in the core. The storage
// factory then turns them into an adaptor.
#include "adapters/api/http_remote_storage_api.h"
#include "api_types/remote_storage.h"
#include "api_types/uuid.h"
#include "domain/encryption.h"

namespace vm {

// The plaintext of a storage record's "config": decoded ("failed to decode base64 nonce" /
// "... ciphertext"), decrypted by `dek` (the data-encryption key itself; "Encryption
// failed", "Invalid nonce length: ...") and read as StorageCredentials ("JSON serialization
// error: {}"). The decrypted text is wiped once read.
StorageResult<api::StorageCredentials> decrypt_storage_credentials(const Base64EncryptedData& config,
                                                                   const Encryptor& dek);
// The storage record fetched from the service (its errors as storage_error_from_api makes
// them), then its credentials as above. The record's type and status are not looked at.
StorageResult<api::StorageCredentials> fetch_storage_credentials(const HttpRemoteStorageApi& storages,
                                                                 const Uuid& storage_id, const Encryptor& dek);

}  // namespace vm
