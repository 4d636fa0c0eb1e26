// The wrapped data-encryption key as the service keeps it.
#include "api_types/user.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

TEST(Records, KeyRecords) {
  golden(GetEncryptedDekRequest{KeyType::Password}, R"({"key_type":"Password"})");
  golden(StoreEncryptedDekRequest{KeyType::Recovery, kSealed, "recovery"},
         "{\"key_type\":\"Recovery\",\"encrypted_key\":" SEALED_JSON ",\"salt\":\"recovery\"}");
  // An empty salt is written as an empty string; the field is not left out.
  golden(GetEncryptedDekResponse{kSealed, ""}, "{\"encrypted_key\":" SEALED_JSON ",\"salt\":\"\"}");
  golden(StoreEncryptedDekResponse{kA}, "{\"id\":" A_JSON "}");
  // The display name is lower case, unlike the "Recovery" written to JSON, so one cannot stand in
  // for the other.
  EXPECT_EQ(display_name(KeyType::Recovery), "recovery");

  // Reads that must fail, with their texts: encrypted_key has to be an object, not a bare string,
  // and a null salt does not pass for an empty one.
  examples({
      {as<GetEncryptedDekResponse>(), R"({"encrypted_key":"x","salt":"s"})",
       "invalid type: string \"x\", expected struct Base64EncryptedData"},
      {as<GetEncryptedDekResponse>(), "{\"encrypted_key\":" SEALED_JSON ",\"salt\":null}",
       "invalid type: null, expected a string"},
  });
}

}  // namespace
}  // namespace vm::api
