/*
 * Combines the user and key clients with the key functions of the domain, converting client
 * failures with storage_error_from_api and passing domain errors on as they are. Writing a copy of
 * the DEK goes derive, wrap, store; reading a password copy goes fetch, check the salt, derive,
 * unwrap; the first failing step ends the path. Setup and password change share
 * store_password_copy, unlock and verification share open_copy, and the recovery pair has its own
 * steps because its wrapping key takes no salt. A new DEK is drawn only in setup_encryption_core;
 * the other key operations receive it or recover it from a stored copy.
 */
#include "applications/user/account_services.h"

#include "domain/dek.h"
#include "domain/recovery_key.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kAccountServicesLog = "vaultmere_core::applications::user::application";
constexpr std::string_view kAlreadySetUp =
    "Encryption is already set up for this account. Unlock it with your encryption password or recovery key.";

std::string key_type_name(api::KeyType type) { return std::string(json::enum_name(type)); }

// Wraps `dek` under a key derived from `password` and a fresh salt and stores it as the
// Password copy.
StorageResult<void> store_password_copy(const HttpEncryptedDekApi& keys, const SecretKey& dek,
                                        std::string_view password) {
  // Drawn anew on each call, so storing one DEK twice under the same password still uses two
  // different wrapping keys.
  std::string salt = generate_salt();
  auto password_key = derive_password_key(password, salt);
  if (!password_key) return std::unexpected(std::move(password_key.error()));
  auto wrapped = wrap_dek(dek, password_key->span());
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  // The salt must be stored exactly as derive_password_key got it: the text itself goes into the
  // derivation, so one changed character gives another key and the copy no longer opens.
  auto stored = keys.store({.key_type = api::KeyType::Password, .encrypted_key = wrapped->to_base64(), .salt = salt});
  if (!stored) return std::unexpected(storage_error_from_api(stored.error()));
  return {};
}

// The DEK from the copy of `key_type`; `does_not_decrypt` tells a copy that fails only at
// the decryption (the password's fault) from a failed fetch or a malformed copy.
StorageResult<SecretKey> open_copy(const HttpEncryptedDekApi& keys, std::string_view password, api::KeyType key_type,
                                   bool& does_not_decrypt) {
  log::debug(kAccountServicesLog, "Fetching encrypted DEK", {{"key_type", key_type_name(key_type)}});
  auto copy = keys.get(key_type);
  if (!copy) return std::unexpected(storage_error_from_api(copy.error()));
  // Checked before the derivation, so a malformed salt is reported without paying for the slow
  // Argon2 run.
  auto salt = parse_salt(copy->salt);
  if (!salt) return std::unexpected(std::move(salt.error()));
  auto password_key = derive_password_key(password, *salt);
  if (!password_key) return std::unexpected(std::move(password_key.error()));
  auto wrapped = EncryptedData::from_base64(copy->encrypted_key);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  auto dek = unwrap_dek(password_key->span(), *wrapped);
  if (!dek) {
    // Set only here, after the fetch, the salt, the derivation and the Base64 text have all
    // passed. It is never cleared, so the caller has to start it at false.
    does_not_decrypt = true;
    return std::unexpected(std::move(dek.error()));
  }
  log::info(kAccountServicesLog, "DEK unlocked", {{"key_type", key_type_name(key_type)}});
  return dek;
}

}  // namespace

StorageResult<api::UserCreateResponse> create_user_account(const HttpUserApi& users,
                                                           const api::UserCreateRequest& request) {
  auto created = users.signup(request);
  if (!created) return std::unexpected(storage_error_from_api(created.error()));
  // The id and email are taken from the service's reply, not from the request.
  log::info(kAccountServicesLog, "User created", {{"user_id", created->id.to_string()}, {"email", created->email}});
  return std::move(*created);
}

StorageResult<api::LoginResponse> login_user(const HttpUserApi& users, const api::LoginRequest& request) {
  auto signed_in = users.login(request);
  if (!signed_in) return std::unexpected(storage_error_from_api(signed_in.error()));
  log::info(kAccountServicesLog, "User logged in",
            {{"user_id", signed_in->user_id.to_string()}, {"email", signed_in->email}});
  return std::move(*signed_in);
}

StorageResult<SecretKey> setup_encryption_core(const HttpEncryptedDekApi& keys, std::string_view password) {
  auto existing = keys.get(api::KeyType::Password);
  // Any copy the service returns counts as set up; its salt and ciphertext are not looked at, so
  // even one that would not open blocks a second setup.
  if (existing) return std::unexpected(StorageError::validation(std::string(kAlreadySetUp)));
  const ApiClientError& why = existing.error();
  // Only the service's own NotFound means that no copy exists. If the fetch fails in another way,
  // an existing copy can't be ruled out, so setup stops rather than store a new DEK over it. The
  // && keeps api_error() from being called for a failure of another kind.
  bool none_yet = why.kind() == ApiClientError::Kind::Api && why.api_error().kind == api::ApiError::Kind::NotFound;
  if (!none_yet) return std::unexpected(storage_error_from_api(why));

  // The new DEK leaves this function only once its copy is stored. On a failed store it is
  // dropped, so the caller can't encrypt data under a key that no copy would bring back.
  SecretKey dek = generate_key();
  if (auto stored = store_password_copy(keys, dek, password); !stored)
    return std::unexpected(std::move(stored.error()));
  log::info(kAccountServicesLog, "DEK encrypted and stored", {{"key_type", key_type_name(api::KeyType::Password)}});
  return dek;
}

StorageResult<SecretKey> unlock_dek(const HttpEncryptedDekApi& keys, std::string_view password, api::KeyType key_type) {
  // Needed for the call but not read afterwards: here a wrong password stays an ordinary error,
  // unlike in verify_encryption_password.
  bool does_not_decrypt = false;
  return open_copy(keys, password, key_type, does_not_decrypt);
}

StorageResult<std::optional<SecretKey>> verify_encryption_password(const HttpEncryptedDekApi& keys,
                                                                   std::string_view password) {
  bool does_not_decrypt = false;
  auto dek = open_copy(keys, password, api::KeyType::Password, does_not_decrypt);
  if (dek) return std::optional<SecretKey>(std::move(*dek));
  // This test has to come before the error return. A right password gives a filled optional, a
  // wrong one an empty optional that still counts as success, and a failed fetch leaves the flag
  // false and falls through to the error.
  if (does_not_decrypt) return std::optional<SecretKey>();
  return std::unexpected(std::move(dek.error()));
}

// Works from the open DEK and never reads the old copy. Only the wrapping changes, so data
// encrypted under the DEK needs no new encryption.
StorageResult<void> change_encryption_password_core(const HttpEncryptedDekApi& keys, const SecretKey& dek,
                                                    std::string_view new_password) {
  if (auto stored = store_password_copy(keys, dek, new_password); !stored) return stored;
  log::info(kAccountServicesLog, "Password changed \u2014 DEK re-encrypted with new KEK");
  return {};
}

StorageResult<SecretString> generate_recovery_key(const HttpEncryptedDekApi& keys, const SecretKey& dek) {
  RecoveryKey recovery{generate_key()};
  auto wrapping_key = derive_recovery_wrapping_key(recovery);
  if (!wrapping_key) return std::unexpected(std::move(wrapping_key.error()));
  // The wrapping key comes first here and the DEK second, the reverse of wrap_dek.
  auto wrapped = wrap_dek_with_recovery_key(*wrapping_key, dek);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  auto stored = keys.store({.key_type = api::KeyType::Recovery,
                            .encrypted_key = wrapped->to_base64(),
                            .salt = std::string(kRecoverySaltMarker)});
  if (!stored) return std::unexpected(storage_error_from_api(stored.error()));
  // Formatted after the store, so the caller gets no key text when the store reports a failure.
  SecretString text = format_recovery_key(recovery);
  log::info(kAccountServicesLog, "Recovery key generated and stored");
  return text;
}

// Parses and derives before it fetches, the reverse of open_copy, which can't derive its key until
// it has the stored salt.
StorageResult<SecretKey> unlock_dek_via_recovery(const HttpEncryptedDekApi& keys, std::string_view recovery_key_text) {
  auto recovery = parse_recovery_key(recovery_key_text);
  if (!recovery) return std::unexpected(std::move(recovery.error()));
  auto wrapping_key = derive_recovery_wrapping_key(*recovery);
  if (!wrapping_key) return std::unexpected(std::move(wrapping_key.error()));
  log::debug(kAccountServicesLog, "Fetching recovery-encrypted DEK");
  auto copy = keys.get(api::KeyType::Recovery);
  if (!copy) return std::unexpected(storage_error_from_api(copy.error()));
  auto wrapped = EncryptedData::from_base64(copy->encrypted_key);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  auto dek = unwrap_dek_with_recovery_key(*wrapping_key, *wrapped);
  if (!dek) return std::unexpected(std::move(dek.error()));
  log::info(kAccountServicesLog, "DEK unlocked via recovery key");
  return dek;
}

}  // namespace vm
