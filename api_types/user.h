#pragma once
// The account's role and the records of the wrapped data-encryption key
// ("api/encrypted_dek/...").
#include <string>
#include <string_view>

#include "api_types/common.h"
#include "api_types/json/json.h"
#include "api_types/uuid.h"

namespace vm::api {

// Travels in capitals. A sign-in reply without a role has the role User.
enum class UserRole { User, SuperAdmin };
VM_JSON_ENUM(UserRole, "USER", "SUPER_ADMIN")

// Which wrapped copy of the data-encryption key a call concerns: the copy under the password
// key, or the copy under the recovery key's wrapping key. The client only writes it.
enum class KeyType { Password, Recovery };
VM_JSON_ENUM(KeyType, "Password", "Recovery")

// The lower-case word used in log fields: "password", "recovery".
constexpr std::string_view display_name(KeyType t) { return t == KeyType::Password ? "password" : "recovery"; }

struct GetEncryptedDekRequest {
  KeyType key_type = KeyType::Password;
  bool operator==(const GetEncryptedDekRequest&) const = default;
};
VM_JSON_RECORD(GetEncryptedDekRequest, field("key_type", &Self::key_type))

struct StoreEncryptedDekRequest {
  KeyType key_type = KeyType::Password;
  Base64EncryptedData encrypted_key;
  std::string salt;  // the password key's salt text; a fixed marker for the recovery copy
  bool operator==(const StoreEncryptedDekRequest&) const = default;
};
VM_JSON_RECORD(StoreEncryptedDekRequest, field("key_type", &Self::key_type),
               field("encrypted_key", &Self::encrypted_key), field("salt", &Self::salt))

struct GetEncryptedDekResponse {
  Base64EncryptedData encrypted_key;
  std::string salt;
  bool operator==(const GetEncryptedDekResponse&) const = default;
};
VM_JSON_RECORD(GetEncryptedDekResponse, field("encrypted_key", &Self::encrypted_key), field("salt", &Self::salt))

struct StoreEncryptedDekResponse {
  Uuid id;
  bool operator==(const StoreEncryptedDekResponse&) const = default;
};
VM_JSON_RECORD(StoreEncryptedDekResponse, field("id", &Self::id))

// Compiled once, in user.cpp.
#define VM_API_USER_CODECS                                                                      \
  UserRole, KeyType, GetEncryptedDekRequest, StoreEncryptedDekRequest, GetEncryptedDekResponse, \
      StoreEncryptedDekResponse
VM_JSON_COMPILED(VM_API_USER_CODECS)

}  // namespace vm::api
