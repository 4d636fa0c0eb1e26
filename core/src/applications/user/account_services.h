#pragma once
// The account and key services: create an account, sign in, set up the encryption, unlock
// the data-encryption key (DEK) with the password or the recovery key, change the password
// and make a recovery key. Each combines the key operations of the domain with calls of the
// service clients, blocks its caller until done, and keeps no state; the caller keeps the
// DEK. Service-client failures arrive as storage_error_from_api makes them.
//
// Passwords, keys, salts and recovery texts are never logged; every password key, recovery
// key and wrapping key is wiped when it goes out of use, on failure paths too.
#include <optional>
#include <string_view>

#include "adapters/api/http_encrypted_dek_api.h"
#include "adapters/api/http_user_api.h"
#include "api_types/auth.h"
#include "api_types/user.h"
#include "base/result.h"
#include "domain/secret.h"
#include "domain/secret_key.h"

namespace vm {

// The "salt" of the Recovery copy: a fixed marker that nothing reads back (the recovery
// wrapping key takes no salt).
inline constexpr std::string_view kRecoverySaltMarker = "recovery";

// Logs "User created" (user_id, email).
StorageResult<api::UserCreateResponse> create_user_account(const HttpUserApi& users,
                                                           const api::UserCreateRequest& request);

// The client stores the reply's token pair for every area client; logs "User logged in".
StorageResult<api::LoginResponse> login_user(const HttpUserApi& users, const api::LoginRequest& request);

// A new DEK, stored as the Password copy under a key derived from `password` and a new salt.
// An account that already has a Password copy is refused with a Validation error before any
// key is made: replacing it would strand every backup made under the old DEK.
StorageResult<SecretKey> setup_encryption_core(const HttpEncryptedDekApi& keys, std::string_view password);

// The DEK from the copy of `key_type` (every caller passes Password). A wrong password is
// Internal "Encryption failed"; the service's NotFound stays NotFound.
StorageResult<SecretKey> unlock_dek(const HttpEncryptedDekApi& keys, std::string_view password, api::KeyType key_type);

// Proves `password` on the Password copy: the DEK when it opens the copy, nothing when the
// copy does not decrypt under it (a wrong password). A fetch that fails, and a copy whose
// salt or Base64 is malformed, are errors of their own. Logs as unlock_dek does.
StorageResult<std::optional<SecretKey>> verify_encryption_password(const HttpEncryptedDekApi& keys,
                                                                   std::string_view password);

// The same DEK stored anew as the Password copy, under `new_password` and a new salt; the
// recovery copy stays valid.
StorageResult<void> change_encryption_password_core(const HttpEncryptedDekApi& keys, const SecretKey& dek,
                                                    std::string_view new_password);

// A new recovery key: the DEK wrapped under it replaces the Recovery copy, and only then is
// its text form returned (it is stored nowhere).
StorageResult<SecretString> generate_recovery_key(const HttpEncryptedDekApi& keys, const SecretKey& dek);

// The DEK from the Recovery copy. A malformed text fails before anything is sent; a wrong
// key with a valid checksum is Internal "Encryption failed".
StorageResult<SecretKey> unlock_dek_via_recovery(const HttpEncryptedDekApi& keys, std::string_view recovery_key_text);

}  // namespace vm
