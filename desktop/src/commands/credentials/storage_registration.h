#pragma once
// The one road by which a new storage reaches the service: its credentials as compact JSON,
// encrypted under the data-encryption key itself (never a sub-key), registered under the
// name the user gave it. The add commands run their own checks between the key guard and
// the registration.
#include <string>

#include "adapters/api/core_services.h"
#include "api_types/remote_storage.h"
#include "errors/error.h"
#include "models/app.h"

namespace vm::desktop {

// Encrypts `credentials` under `dek` with a fresh nonce (the plaintext wiped once encrypted)
// and sends "api/remote_storage/create" {name, storage_type of the variant, config}. A
// service failure keeps its kind (command_error_from_core of the service error).
CommandResult<api::CreateRemoteStorageResponse> register_encrypted_storage(const CoreServices& services,
                                                                           const SecretKey& dek, std::string name,
                                                                           const api::StorageCredentials& credentials);

}  // namespace vm::desktop
