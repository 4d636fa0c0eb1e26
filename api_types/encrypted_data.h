#pragma once
// The wire form of one AES-256-GCM encryption: nonce and ciphertext (tag included) as
// standard Base64 text, and the algorithm, always "Aes256Gcm". The wrapped data-encryption
// key and the encrypted storage credentials travel in this form.
#include <string>

namespace vm {

enum class EncryptionAlgorithm { Aes256Gcm };

struct Base64EncryptedData {
  std::string nonce;
  std::string ciphertext;
  EncryptionAlgorithm algorithm = EncryptionAlgorithm::Aes256Gcm;

  bool operator==(const Base64EncryptedData&) const = default;
};

}  // namespace vm
