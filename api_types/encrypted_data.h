#pragma once
// The wire form of one AES-256-GCM encryption: nonce and ciphertext (tag included) as
// standard Base64 text, and the algorithm, always "Aes256Gcm". The wrapped data-encryption
// key and the encrypted storage credentials travel in this form. The reader keeps the two
// texts as they arrived; whether they decode is found out when they are turned into bytes.
#include <string>

#include "api_types/json/json.h"

namespace vm {

enum class EncryptionAlgorithm { Aes256Gcm };
VM_JSON_ENUM(EncryptionAlgorithm, "Aes256Gcm")

struct Base64EncryptedData {
  std::string nonce;
  std::string ciphertext;
  EncryptionAlgorithm algorithm = EncryptionAlgorithm::Aes256Gcm;

  bool operator==(const Base64EncryptedData&) const = default;
};
VM_JSON_RECORD(Base64EncryptedData, field("nonce", &Self::nonce), field("ciphertext", &Self::ciphertext),
               field("algorithm", &Self::algorithm))

// Compiled once, in encrypted_data.cpp.
#define VM_API_ENCRYPTED_DATA_CODECS EncryptionAlgorithm, Base64EncryptedData
VM_JSON_COMPILED(VM_API_ENCRYPTED_DATA_CODECS)

}  // namespace vm
