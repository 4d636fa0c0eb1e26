#pragma once
// The key hierarchy. One random data-encryption key (DEK) per user is the root of all
// client-side encryption; it leaves the client only wrapped: under a password key (Argon2id
// over the encryption password and a salt text), under a recovery wrapping key, and under a
// device key for biometric unlock. Three sub-keys are derived from it with HKDF-SHA256.
//
// Every key is a SecretKey, wiped when dropped, on failure paths too. Nothing here logs.
#include <span>
#include <string>
#include <string_view>

#include "domain/encryption.h"
#include "domain/secret_key.h"

namespace vm {

// 32 bytes from the operating system's generator.
SecretKey generate_key();

// 16 random bytes as 22 characters of standard Base64 without fill: the salt field of the
// PHC string format. A new one at set-up and at every password change.
std::string generate_salt();

// An error of the salt-text parser: Internal "Password hash error: {}", no source.
StorageError storage_error_from_password_hash(std::string_view parser_text);
// A failure of the Argon2 derivation: Internal "Key derivation failed", the error as source.
StorageError key_derivation_failed(ErrorSource argon2_error);

// Checks a salt text read back from the service: 4 to 64 bytes from A-Z a-z 0-9 + / . -.
// Errors: "Password hash error: salt invalid: value to short" / "... value to long" /
// "... contains invalid character: 'c'" (the first offending character).
StorageResult<std::string> parse_salt(std::string_view text);

// Argon2id, version 0x13, 19,456 KiB, 2 passes, 1 lane, 32 bytes, over the password's bytes
// as given and the bytes of the salt TEXT. "Key derivation failed" (the Argon2 error as
// source), e.g. for a salt shorter than 8 bytes.
StorageResult<SecretKey> derive_password_key(std::string_view password, std::string_view salt);

// The sub-keys of a DEK, each for one purpose.
struct DerivedKeys {
  SecretKey content_key;   // chunk contents
  SecretKey metadata_key;  // names, paths, source folders, exclusion configurations
  SecretKey index_key;     // blind indexes

  DerivedKeys clone() const { return {content_key.clone(), metadata_key.clone(), index_key.clone()}; }
};

// HKDF-SHA256 without salt, info "vaultmere-content-v1", "vaultmere-metadata-v1",
// "vaultmere-index-v1", in this order. Errors: "HKDF expand failed for content key: {}"
// (metadata key, index key likewise); keys already derived are wiped.
StorageResult<DerivedKeys> derive_keys(const SecretKey& dek);

// AES-256-GCM of the DEK under a wrapping key, nonce straight from the operating system:
// 12-byte nonce, 48-byte ciphertext. "Invalid key length"; "Encryption failed".
StorageResult<EncryptedData> wrap_dek(const SecretKey& dek, std::span<const std::uint8_t> wrapping_key);

// The DEK back. "Encryption failed" for a wrong wrapping key (wrong password or salt) or a
// damaged copy; "Invalid key length"; a plaintext that is not 32 bytes is refused.
StorageResult<SecretKey> unwrap_dek(std::span<const std::uint8_t> wrapping_key, const EncryptedData& wrapped);

// The copy that biometric unlock keeps, wrapped by wrap_dek under the device key.
StorageResult<SecretKey> unwrap_dek_with_device_key(std::span<const std::uint8_t> device_key,
                                                    const EncryptedData& wrapped);

}  // namespace vm
