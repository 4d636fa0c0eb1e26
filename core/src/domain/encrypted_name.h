#pragma once
// Names and paths as the service and the storages see them: encrypted under the metadata
// key, plus a blind index (HMAC-SHA256 under the index key) that is equal for equal names
// and lets the service match them without reading them. The bytes are the text's UTF-8 as
// given: no case folding, no separator or Unicode normalisation.
//
// The record helpers (configurations, job files, exclusion configurations) are built on
// these and on encrypt_bytes / decrypt_bytes. Nothing here logs; keys are borrowed (a
// NameSealer keeps copies of its own).
#include <memory>
#include <string>
#include <string_view>

#include "domain/encryption.h"
#include "domain/hash.h"
#include "domain/secret_key.h"

namespace vm {

struct EncryptedName {
  Bytes ciphertext;   // the text's byte length + 16
  Bytes nonce;        // 12 bytes, fresh for every call
  Bytes blind_index;  // 32 bytes

  bool operator==(const EncryptedName&) const = default;
};

// Nonce straight from the operating system's generator. "Encryption failed" if the cipher
// fails.
StorageResult<EncryptedName> encrypt_name(std::string_view text, const SecretKey& metadata_key,
                                          const SecretKey& index_key);

Digest compute_blind_index(std::string_view text, const SecretKey& index_key);

// encrypt_name for the many names of one job, under keys prepared once: the metadata key's
// cipher and a copy of the index key, both wiped when the last copy of the sealer is dropped.
// The same names and nonces as encrypt_name; safe to use from any number of threads at once.
class NameSealer {
 public:
  // The errors of Encryptor::create.
  static StorageResult<NameSealer> create(const SecretKey& metadata_key, const SecretKey& index_key);

  StorageResult<EncryptedName> seal(std::string_view text) const;

 private:
  NameSealer(Encryptor names, std::shared_ptr<const SecretKey> index_key)
      : names_(std::move(names)), index_key_(std::move(index_key)) {}

  Encryptor names_;
  std::shared_ptr<const SecretKey> index_key_;
};

// "Encryption failed" for a wrong key or damaged bytes; "Invalid nonce length: ..." for a
// nonce that is not 12 bytes; "Decrypted file path is not valid UTF-8: {}" (no source).
StorageResult<std::string> decrypt_to_string(std::span<const std::uint8_t> ciphertext,
                                             std::span<const std::uint8_t> nonce, const SecretKey& metadata_key);

}  // namespace vm
