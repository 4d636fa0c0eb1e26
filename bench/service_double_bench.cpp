// How fast the service double answers over loopback, so that pipeline and end-to-end tests
// can tell what a run of many chunks costs: an authorised request with a small reply, and a
// chunk registration with a registry that already holds many chunks.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "adapters/http/http_client.h"
#include "doubles/service/service_double.h"

namespace {

using vm::test::ServiceDouble;

// Writes bytes as a JSON array of decimal numbers, so {1, 171} becomes "[1,171]" and an empty
// vector "[]".
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

// Puts n into the first eight bytes, lowest byte first, and leaves the other 24 at 0xAB.
// hash_of(258) therefore starts 02 01 00. Different n give different hashes, which lets seeded and
// newly registered chunks stay apart.
std::vector<std::uint8_t> hash_of(std::uint64_t n) {
  std::vector<std::uint8_t> h(32, 0xAB);
  for (int i = 0; i < 8; ++i) h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return h;
}

// Two lower-case digits per byte with the leading zero kept, so 10 gives "0a"; buf has room for
// those digits and the terminating NUL.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Every run of a benchmark function builds its own double, account, storage and file version, so
// chunks registered in one run do not add to the registry of the next.
struct Fixture {
  ServiceDouble service;
  std::shared_ptr<vm::http::HttpClient> client = vm::http::HttpClient::create({}).value();
  std::string user, token, storage, version;

  // The order matters: base_url() is used once the service has started, post() sends the token,
  // and each create call needs ids from earlier replies. The config names the storage and device,
  // and the version names all three.
  Fixture() {
    service.start();
    user = service.create_verified_account("bench@example.com", "pw");
    token = service.issue_tokens(user).access_token;
    storage = id_of(post(
        "api/remote_storage/create",
        R"({"name":"S","storage_type":"Aws","config":{"nonce":"AAECAwQFBgcICQoL","ciphertext":"EBESExQVFhcYGRobHB0eHw==","algorithm":"Aes256Gcm"}})"));
    auto device =
        id_of(post("api/local_device/create", R"({"physical_device_id":"m","display_name":null,"platform":"linux"})"));
    auto twelve = bytes_text(std::vector<std::uint8_t>(12, 1));
    auto config = id_of(post(
        "api/backup_config/create",
        R"({"storage_id":")" + storage + R"(","display_name":"D","local_device_id":")" + device +
            R"(","encrypted_source_dir":)" + bytes_text(std::vector<std::uint8_t>(20, 1)) + R"(,"source_dir_nonce":)" +
            twelve + R"(,"source_dir_blind_index":)" + bytes_text(std::vector<std::uint8_t>(32, 1)) +
            R"(,"cleanup_type":"NoCleanup","encrypted_exclusion_config":null,"exclusion_config_nonce":null})"));
    version = id_of(post(
        "api/remote_file_version/create",
        R"({"backup_config_id":")" + config + R"(","device_id":")" + device + R"(","storage_id":")" + storage +
            R"(","size":0,"status":"Uploading","local_file_updated_at":"2024-05-01T08:00:00Z","version":1,"encrypted_name":[1],"name_nonce":)" +
            twelve + R"(,"name_blind_index":)" + bytes_text(std::vector<std::uint8_t>(32, 2)) + "}"));
  }

  // value() throws when no response was obtained. An HTTP error status still comes back as an
  // ordinary response, so callers that care must look at it.
  vm::http::Response post(const std::string& path, const std::string& body) {
    return client
        ->send({.method = "POST",
                .url = service.base_url() + path,
                .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                .body = body})
        .value();
  }

  // Takes the 36 characters of a UUID after the first "id" member. The pattern is six characters
  // long and begins with a quote, so "storage_id" does not match. A reply without an id gives an
  // empty string.
  static std::string id_of(const vm::http::Response& r) {
    auto at = r.body.find(R"("id":")");
    return at == std::string::npos ? std::string{} : r.body.substr(at + 6, 36);
  }
};

void BM_AuthorisedSmallReply(benchmark::State& state) {
  Fixture f;
  vm::http::Request get{.method = "GET",
                        .url = f.service.base_url() + "api/dashboard/stats",
                        .headers = {{"Authorization", "Bearer " + f.token}}};
  for (auto _ : state) benchmark::DoNotOptimize(f.client->send(get));
}
// The calling thread mostly waits for the reply, so wall-clock time, not its CPU time, has to set
// the iteration count and the figure.
BENCHMARK(BM_AuthorisedSmallReply)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A backup registers every chunk; the registry already holds state.range(0) chunks.
void BM_ChunkRegistration(benchmark::State& state) {
  Fixture f;
  auto preloaded = static_cast<std::uint64_t>(state.range(0));
  // Seeds the double directly rather than over HTTP, and before the timed loop, so filling the
  // registry is not measured.
  for (std::uint64_t i = 0; i < preloaded; ++i)
    f.service.seed_orphaned_chunk(f.user, {.storage_id = f.storage, .hash = hash_of(i), .size = 4096});
  // Numbering goes on where the seeding stopped: with 2000 preloaded, hashes 0 to 1999 exist and
  // the first registration uses 2000, so each request brings a new chunk.
  std::uint64_t n = preloaded;
  std::int32_t index = 0;
  for (auto _ : state) {
    auto hash = hash_of(n++);
    auto hash_hex = hex(hash);
    // The same hash appears in two forms that must agree: a number array in "hash", and
    // hexadecimal in the object key and the storage metadata.
    auto r =
        f.post("api/chunk/create",
               R"({"hash":)" + bytes_text(hash) + R"(,"size":4096,"storage_id":")" + f.storage +
                   R"(","remote_file_version_id":")" + f.version + R"(","chunk_index":)" + std::to_string(index++) +
                   R"(,"storage_meta":{"ObjectStore":{"key":")" + f.user + "/" + hash_hex + R"(","hash":")" + hash_hex +
                   R"("}},"status_history":[{"timestamp":"2024-05-01T08:00:01Z","status":"Verified"}]})");
    if (r.status != 200) state.SkipWithError(r.body.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChunkRegistration)->Arg(0)->Arg(2000)->Arg(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
