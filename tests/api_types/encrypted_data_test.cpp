// Sealed data in its Base64 form.
#include "api_types/encrypted_data.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

TEST(Records, SealedDataRecords) {
  // Reading does not decode the Base64 text, so "not base64!" is accepted as a nonce. The
  // algorithm name is checked, and its case matters.
  examples({
      {as<Base64EncryptedData>(), R"({"nonce":"not base64!","ciphertext":"","algorithm":{"Aes256Gcm":null}})", "ok"},
      {as<Base64EncryptedData>(), R"({"nonce":"","ciphertext":"","algorithm":"aes256gcm"})",
       "unknown variant `aes256gcm`, expected `Aes256Gcm`"},
      {as<Base64EncryptedData>(), R"(["n","c"])",
       "invalid length 2, expected struct Base64EncryptedData with 3 elements"},
  });
}

}  // namespace
}  // namespace vm::api
