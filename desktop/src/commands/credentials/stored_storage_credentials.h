#pragma once
// A storage's credentials as the service keeps them: encrypted under the data-encryption key
// itself. The commands that need them back (re-authorising a cloud drive, opening a restored
// file) read them here, and the re-authorisations send the renewed ones back here, so every
// such command fails with the same texts.
#include "adapters/api/http_remote_storage_api.h"
#include "api_types/remote_storage.h"
#include "api_types/uuid.h"
#include "domain/encryption.h"
#include "domain/secret_key.h"
#include "errors/error.h"

namespace vm::desktop {

struct StoredStorageCredentials {
  api::StorageCredentials credentials;
  // Prepared from the key; encrypts the renewed credentials.
  Encryptor encryptor;
};

// "api/remote_storage/get", then the config decoded, decrypted under `dek` and read as
// StorageCredentials. Failures: "Failed to fetch storage: {service client error}" (whatever
// the kind), "Failed to parse encrypted config: {core error}" (not Base64), the core error
// of the cipher or the decryption (an 11-byte nonce included), "Failed to process data.
// Please try again." (not credentials JSON). The record's storage_type is not looked at.
CommandResult<StoredStorageCredentials> fetch_stored_credentials(const HttpRemoteStorageApi& storages,
                                                                 const Uuid& storage_id, const SecretKey& dek);

// The credentials as compact JSON (wiped once encrypted), encrypted under a fresh nonce and
// sent with "api/remote_storage/reauth". Failures: the core error of the encryption, "Failed
// to reauth storage: {service client error}". The reply comes back as the service gave it.
CommandResult<api::ReauthRemoteStorageResponse> send_renewed_credentials(const HttpRemoteStorageApi& storages,
                                                                         const Uuid& storage_id,
                                                                         const Encryptor& encryptor,
                                                                         const api::StorageCredentials& credentials);

}  // namespace vm::desktop
