#pragma once
// The recovery key: the user's second way to the data-encryption key when the password is
// lost. 32 random bytes, handed to the user once as text and never stored by the program;
// the service keeps the DEK wrapped under a key derived from it.
//
// Text form (73 characters): "TQRW", then unpadded RFC 4648 Base32 of the 32 key bytes and
// the first two bytes of their SHA-256, with "-" before every group of four characters:
//   TQRW-XXXX-XXXX-...-XXXX-XXX
#include <string_view>

#include "domain/encryption.h"
#include "domain/secret.h"
#include "domain/secret_key.h"

namespace vm {

// A new one is RecoveryKey{generate_key()}.
struct RecoveryKey {
  SecretKey key;

  RecoveryKey clone() const { return {key.clone()}; }
};

// HKDF-SHA256 without salt, info "vaultmere-recovery-v1". Error: "HKDF expand failed for
// recovery key: {}".
StorageResult<SecretKey> derive_recovery_wrapping_key(const RecoveryKey& recovery_key);

// The DEK under the recovery wrapping key (fresh nonce from the operating system), and back.
// A wrong recovery key fails to unwrap with "Encryption failed".
StorageResult<EncryptedData> wrap_dek_with_recovery_key(const SecretKey& wrapping_key, const SecretKey& dek);
StorageResult<SecretKey> unwrap_dek_with_recovery_key(const SecretKey& wrapping_key, const EncryptedData& wrapped);

SecretString format_recovery_key(const RecoveryKey& recovery_key);

// Reads the text as the user typed it. Accepted variations: any letter case, white space
// (any Unicode white space) and "-" anywhere, also inside the prefix. Errors, checked in
// this order:
//   "Recovery key must start with TQRW prefix"
//   "Invalid Base32 encoding in recovery key: {invalid symbol|invalid length|non-zero
//    trailing bits} at N" (N counts bytes of the Base32 part, cleaned, from zero)
//   "Invalid recovery key length: expected 34 bytes, got N"
//   "Recovery key checksum verification failed"
StorageResult<RecoveryKey> parse_recovery_key(std::string_view text);

}  // namespace vm
