#pragma once
// The service double's own reading of request bodies and writing of replies: strict where a
// real service would be (missing or repeated keys, wrong kinds, integer widths, byte values,
// UUID and time texts), written from the record descriptions and not from the product's
// codec, so that a fault in a product record is not mirrored here.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "doubles/service/service_double.h"

namespace vm::test::service {

using Json = nlohmann::ordered_json;

// A refused request: the status and the ApiError body of the reply. Raised inside a route
// handler and answered by the route wrapper; it never leaves the double's request handling.
struct Refusal {
  int status;
  Json body;
};

Refusal validation(std::string message);
Refusal not_found(std::string resource);
Refusal unauthorized();
Refusal conflict(std::string message);

// One JSON object of a request (the body or a record nested in it). Unknown keys are ignored;
// a missing required key, null where a value is required, or a value of the wrong kind is a
// Validation refusal naming the key.
class Fields {
 public:
  Fields(const Json& object, std::string where);

  const Json& value(std::string_view key) const;           // required, not null
  const Json* optional_value(std::string_view key) const;  // absent or null: nullptr
  Fields object(std::string_view key) const;

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::string uuid(std::string_view key) const;
  std::optional<std::string> optional_uuid(std::string_view key) const;
  ServiceBytes bytes(std::string_view key) const;
  std::optional<ServiceBytes> optional_bytes(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::int32_t i32(std::string_view key) const;
  std::optional<std::int32_t> optional_i32(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::optional<std::int64_t> optional_i64(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  ServiceTime time(std::string_view key) const;

  // For value readers that need the key in their refusal texts.
  std::string name(std::string_view key) const;

 private:
  const Json& object_;
  std::string where_;
};

// The request body as one JSON object: the Content-Type must be JSON, the text valid JSON
// without a repeated key in any object. Within a BodyReadAhead of the same request it is
// what that read (the object, or its refusal thrown now); else it is read into `owned`.
const Json& request_body(const httplib::Request& request, std::optional<Json>& owned);

// Reads a request's body before the route takes the state lock, and frees it after the lock
// is released, so that requests in parallel parse in parallel. Its outcome, an object or a
// refusal, reaches the handler only when the handler asks for the body, exactly where it
// would have been read.
class BodyReadAhead {
 public:
  explicit BodyReadAhead(const httplib::Request& request);
  ~BodyReadAhead();
  BodyReadAhead(const BodyReadAhead&) = delete;
  BodyReadAhead& operator=(const BodyReadAhead&) = delete;

 private:
  friend const Json& request_body(const httplib::Request&, std::optional<Json>&);
  const httplib::Request* request_ = nullptr;
  std::optional<Json> body_;
  std::exception_ptr refusal_;
  BodyReadAhead* outer_;
};

// Readers of single values; `name` is used in refusal texts.
std::string read_uuid(const Json& value, const std::string& name);
ServiceBytes read_bytes(const Json& value, const std::string& name);
std::int64_t read_integer(const Json& value, const std::string& name, std::int64_t min, std::int64_t max);
std::uint64_t read_unsigned(const Json& value, const std::string& name, std::uint64_t max);
ServiceTime read_time(const Json& value, const std::string& name);
// A unit enum value: the name as a string, or {"Name": null}.
std::string read_unit_variant(const Json& value, const std::string& name,
                              std::initializer_list<std::string_view> variants);

// A byte string of exactly `size` bytes (nonces, blind indexes, hashes).
void require_length(const ServiceBytes& bytes, std::size_t size, const std::string& name);
// The Base64EncryptedData record: both texts strict standard Base64, the nonce 12 bytes, the
// ciphertext at least a GCM tag long, the algorithm "Aes256Gcm".
EncryptedBlob read_encrypted_blob(const Fields& record, const std::string& name);

std::string format_time(ServiceTime t);
std::string new_id();
std::string hex(const ServiceBytes& bytes);
std::string base64url(std::string_view bytes);

Json bytes_json(const ServiceBytes& bytes);
Json optional_bytes_json(const std::optional<ServiceBytes>& bytes);
Json optional_text_json(const std::optional<std::string>& text);
Json optional_time_json(const std::optional<ServiceTime>& t);
Json encrypted_blob_json(const EncryptedBlob& blob);
// {"ObjectStore": {key, hash, encryption}}, "encryption" left out when absent.
Json storage_meta_json(const ChunkStorageMetaRecord& meta);

}  // namespace vm::test::service
