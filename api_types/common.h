#pragma once
// Records shared by every service area: the encrypted-data record and the service's error
// body.
#include <cstdint>
#include <string>
#include <vector>

#include "api_types/encrypted_data.h"
#include "api_types/json/json.h"

namespace vm::api {

// A byte string of the records (encrypted names and paths, nonces, blind indexes, chunk
// hashes, cursors): a JSON array of integers 0 to 255, one element per byte.
using ByteString = std::vector<std::uint8_t>;

using vm::Base64EncryptedData;
using vm::EncryptionAlgorithm;

// The body of a failed call. Adjacently tagged {"type": name, "data": content}; the content
// may come before the tag, and the three variants without data may leave "data" out or send
// null. The data of NotFound, Validation and Conflict must be an object.
struct ApiError {
  enum class Kind { NotFound, Unauthorized, Forbidden, Validation, Conflict, Internal };
  Kind kind = Kind::Internal;
  std::string resource;  // NotFound
  std::string message;   // Validation, Conflict

  bool operator==(const ApiError&) const = default;
};
VM_JSON_ADJACENTLY_TAGGED(ApiError, "type", "data", struct_variant("NotFound", field("resource", &Self::resource)),
                          unit("Unauthorized"), unit("Forbidden"),
                          struct_variant("Validation", field("message", &Self::message)),
                          struct_variant("Conflict", field("message", &Self::message)), unit("Internal"))

// Compiled once, in common.cpp.
#define VM_API_COMMON_CODECS ApiError
VM_JSON_COMPILED(VM_API_COMMON_CODECS)

}  // namespace vm::api
