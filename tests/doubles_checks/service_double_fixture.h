/*
 * Starts a service double for a test, signs in one verified account and turns short calls into
 * authenticated requests. Requests pass through send, which fills a Reply with the status and raw
 * body; the add_ helpers write JSON around ids returned by earlier calls. Records therefore have
 * to be built in order: storage and device, then configuration, then version, then chunks. The
 * helpers share the user id, which becomes part of chunk keys, and the token, which a test may
 * replace. Failures inside helpers are recorded without ending the test.
 */
#pragma once
// Drives the service double over real loopback HTTP with hand-written JSON, as a client
// would, and builds the records a check needs (storage, device, configuration, versions,
// chunks) through the endpoints themselves.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "adapters/http/http_client.h"
#include "api_types/hex.h"
#include "doubles/service/service_double.h"

namespace vm::test {

// Status 0 with an empty body means that no HTTP reply arrived; a refusal by the service keeps its
// real status and body.
struct Reply {
  long status = 0;
  std::string body;
};

// "[v,v,...]": a byte string of n equal bytes in the wire form.
inline std::string byte_array(std::size_t n, int value) {
  // The comma comes before every element but the first, so byte_array(3, 7) gives [7,7,7] and a
  // count of 0 gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// Gives two digits per byte, so 32 bytes make 64 characters. The cast wraps values above 255 while
// byte_array prints them unchanged, so keep values within 0 to 255 where both describe the same
// hash.
inline std::string hex_of_repeated(std::size_t n, int value) {
  return hex_encode(std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(value)));
}

// The first string (or number) value under `key` in a compact JSON text.
inline std::string field(const std::string& body, const std::string& key) {
  // The quotes around the key stop "id" from matching inside "chunk_id". The first match anywhere
  // in the text wins, even in a nested object, and a null value does not match, so it is recorded
  // as a failure.
  std::smatch m;
  if (std::regex_search(body, m, std::regex("\"" + key + "\":(\"([^\"]*)\"|(-?[0-9]+))")))
    return m[2].matched ? m[2].str() : m[3].str();
  ADD_FAILURE() << "no " << key << " in " << body;
  return {};
}

// A Base64EncryptedData object with a 12-byte nonce and a 16-byte ciphertext.
inline constexpr std::string_view kBlob =
    R"({"nonce":"AAECAwQFBgcICQoL","ciphertext":"EBESExQVFhcYGRobHB0eHw==","algorithm":"Aes256Gcm"})";

class ServiceDoubleCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service must be running before any request is made, because send reads its base URL, and
    // the account must exist before tokens can be issued for it.
    service.start();
    client = http::HttpClient::create({.total_timeout = std::chrono::seconds(10)}).value();
    user = service.create_verified_account("owner@example.com", "secret-pw");
    token = service.issue_tokens(user).access_token;
  }

  // Without a bearer no Authorization header is sent. An absent body also leaves out Content-Type,
  // whereas an empty string still counts as a body and sends the header. The path is appended to
  // the base URL as it stands.
  Reply send(const std::string& method, std::string_view path, std::optional<std::string> body,
             std::optional<std::string> bearer, std::string content_type = "application/json") {
    http::Request r{.method = method, .url = service.base_url() + std::string(path)};
    if (bearer) r.headers.push_back({"Authorization", "Bearer " + *bearer});
    if (body) {
      r.headers.push_back({"Content-Type", content_type});
      r.body = *body;
    }
    auto reply = client->send(r);
    if (!reply) {
      // ADD_FAILURE does not return, so it works in a function with a result; the caller goes on
      // with status 0.
      ADD_FAILURE() << path << ": " << reply.error().message;
      return {};
    }
    return {reply->status, reply->body};
  }

  Reply post(std::string_view path, std::string body) { return send("POST", path, std::move(body), token); }
  Reply post_empty(std::string_view path) { return send("POST", path, std::nullopt, token); }
  Reply get(std::string_view path) { return send("GET", path, std::nullopt, token); }

  // POSTs that must succeed; returns the reply's "id".
  std::string create(std::string_view path, std::string body) {
    // EXPECT is used because gtest's ASSERT macros need a void function. After a refused POST the
    // caller still gets whatever id field finds, possibly an empty string.
    auto r = post(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return field(r.body, "id");
  }

  std::string add_storage(std::string_view name = "Bucket", std::string_view type = "Aws") {
    // kBlob goes in without quotes because it is already a JSON object. The name and type are not
    // escaped, so they must not contain quotes or backslashes.
    return create("api/remote_storage/create", R"({"name":")" + std::string(name) + R"(","storage_type":")" +
                                                   std::string(type) + R"(","config":)" + std::string(kBlob) + "}");
  }

  std::string add_device(std::string_view physical_id = "machine-1") {
    return create("api/local_device/create", R"({"physical_device_id":")" + std::string(physical_id) +
                                                 R"(","display_name":null,"platform":"linux"})");
  }

  // The directory bytes are the same on every call, so two configurations on one storage and
  // device differ in nothing but their returned ids.
  std::string add_config(const std::string& storage, const std::string& device) {
    return create(
        "api/backup_config/create",
        R"({"storage_id":")" + storage + R"(","display_name":"Docs","local_device_id":")" + device +
            R"(","encrypted_source_dir":)" + byte_array(20, 1) + R"(,"source_dir_nonce":)" + byte_array(12, 2) +
            R"(,"source_dir_blind_index":)" + byte_array(32, 3) +
            R"(,"cleanup_type":"NoCleanup","encrypted_exclusion_config":null,"exclusion_config_nonce":null})");
  }

  // A configuration with its storage and device, the usual starting point.
  struct Setup {
    std::string storage, device, config;
  };
  Setup add_setup() {
    Setup s;
    s.storage = add_storage();
    s.device = add_device();
    s.config = add_config(s.storage, s.device);
    return s;
  }

  // A version of the file whose blind index is 32 bytes of `file`.
  std::string add_version(const Setup& s, int file, std::int64_t size, std::uint32_t version = 1) {
    // The file number fills both the encrypted name and the blind index, so it should stay within
    // a byte. Passing the same number with another version number describes a further version of
    // the same file.
    return create("api/remote_file_version/create",
                  R"({"backup_config_id":")" + s.config + R"(","device_id":")" + s.device + R"(","storage_id":")" +
                      s.storage + R"(","size":)" + std::to_string(size) +
                      R"(,"status":"Uploading","local_file_updated_at":"2024-05-01T08:00:00Z","version":)" +
                      std::to_string(version) + R"(,"encrypted_name":)" + byte_array(18, file) + R"(,"name_nonce":)" +
                      byte_array(12, 4) + R"(,"name_blind_index":)" + byte_array(32, file) + "}");
  }

  // Registers chunk `index` of a version; its hash is 32 bytes of `hash_byte`.
  Reply add_chunk(const std::string& storage, const std::string& version, int index, int hash_byte, std::uint64_t size,
                  bool with_nonce = true) {
    // The hash is sent twice, as a byte array and as hex inside the storage metadata, and both
    // must describe the same bytes: 0x71 becomes 113 in the array and 71 in the hex. The object
    // key is the user id, a slash and that hex.
    std::string hash_hex = hex_of_repeated(32, hash_byte);
    // Without a nonce the encryption member is left out entirely rather than sent as null.
    std::string encryption =
        with_nonce ? R"(,"encryption":{"nonce":)" + byte_array(12, 9) + R"(,"algorithm":"Aes256Gcm"})" : "";
    return post("api/chunk/create",
                R"({"hash":)" + byte_array(32, hash_byte) + R"(,"size":)" + std::to_string(size) +
                    R"(,"storage_id":")" + storage + R"(","remote_file_version_id":")" + version +
                    R"(","chunk_index":)" + std::to_string(index) + R"(,"storage_meta":{"ObjectStore":{"key":")" +
                    user + "/" + hash_hex + R"(","hash":")" + hash_hex + "\"" + encryption +
                    R"(}},"status_history":[{"timestamp":"2024-05-01T08:00:01Z","status":"Verified"}]})");
  }

  // The status is inserted as raw JSON, so a plain name must bring its own quotes.
  Reply set_status(const std::string& version, std::string_view status_json) {
    return post("api/remote_file_version/update_status",
                R"({"id":")" + version + R"(","status":)" + std::string(status_json) + "}");
  }

  // A version whose one chunk is registered and whose upload is verified.
  std::string add_backed_up_version(const Setup& s, int file, int hash_byte, std::uint64_t size,
                                    std::uint32_t version = 1) {
    // The single chunk has index 0 and the size of the whole version. Passing one hash_byte for
    // two versions makes them share a chunk, which the collection checks rely on.
    auto v = add_version(s, file, static_cast<std::int64_t>(size), version);
    EXPECT_EQ(add_chunk(s.storage, v, 0, hash_byte, size).status, 200);
    EXPECT_EQ(set_status(v, R"("UploadCompleted")").status, 204);
    EXPECT_EQ(set_status(v, R"("VerifiedOnRemoteStorage")").status, 204);
    return v;
  }

  // Declared before the client so that the client is destroyed first, while the service still
  // exists.
  ServiceDouble service;
  std::shared_ptr<http::HttpClient> client;
  std::string user;
  std::string token;
};

}  // namespace vm::test
