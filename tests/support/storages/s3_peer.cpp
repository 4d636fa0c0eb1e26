/*
 * Turns the environment's description of a running S3 peer into what tests need to talk to it. The
 * variables are read once, on the first request for the peer, and the result is shared from then
 * on. Credentials and route are both derived from that record, and the adaptor and the bucket
 * creation are built on the two. Fresh bucket names are only text until a bucket is created under
 * them.
 */
#include "support/storages/s3_peer.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "support/files/temp_dir.h"

namespace vm::test {
namespace {

// A variable set to the empty string counts as unset, so load() never fills a field from one.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<S3Peer> load() {
  auto port = env("VAULTMERE_S3_PORT");
  auto ca = env("VAULTMERE_S3_CA_FILE");
  auto cert = env("VAULTMERE_S3_CERT_FILE");
  auto key = env("VAULTMERE_S3_KEY_FILE");
  auto access = env("VAULTMERE_S3_ACCESS_KEY");
  auto secret = env("VAULTMERE_S3_SECRET");
  auto region = env("VAULTMERE_S3_REGION");
  auto bucket = env("VAULTMERE_S3_BUCKET");
  if (!port || !ca || !cert || !key || !access || !secret || !region || !bucket) return std::nullopt;
  // The CA is read into memory here, while the certificate and key stay paths for whoever serves
  // them.
  return S3Peer{std::atoi(port->c_str()), read_file(*ca), *cert, *key, *access, *secret, *region, *bucket};
}

}  // namespace

const char* const missing_s3_peer_message =
    "the S3 test peer is not running: VAULTMERE_S3_* are unset. Run "
    "eval \"$(scripts/peers start /tmp/peers)\" first (scripts/test does it)";

const S3Peer* s3_peer() {
  // An absent peer is remembered too: setting the variables after the first call changes nothing.
  // The pointer handed out stays valid because the optional is static.
  static const std::optional<S3Peer> peer = load();
  return peer ? &*peer : nullptr;
}

S3Credentials s3_credentials(const S3Peer& peer, std::string bucket) {
  return S3Credentials{SecretString(peer.access_key), SecretString(peer.secret), peer.region,
                       bucket.empty() ? peer.bucket : std::move(bucket)};
}

S3TestRoute s3_route(const S3Peer& peer, int port) {
  return S3TestRoute{port ? port : peer.port, peer.ca_pem, std::chrono::seconds(20)};
}

std::unique_ptr<S3StorageAdaptor> make_s3_adaptor(const S3Peer& peer, std::string bucket) {
  return std::make_unique<S3StorageAdaptor>(s3_credentials(peer, std::move(bucket)), s3_route(peer));
}

bool create_s3_bucket(const S3Peer& peer, const std::string& bucket) {
  S3TestRoute route = s3_route(peer);
  auto http = build_s3_tls_client(&route);
  // The region stands in both the host name and the signing scope, and the two must agree. The
  // host is Amazon's by name, but the route leads the connection to the peer.
  http::Request req{
      .method = "PUT",
      .url = "https://" + bucket + ".s3." + peer.region + ".amazonaws.com/",
      .headers = {{"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
      .aws_sigv4 = "aws:amz:" + peer.region + ":s3",
      .aws_access_key = SecretString(peer.access_key),
      .aws_secret_key = SecretString(peer.secret)};
  auto r = http->send(req);
  // No response at all and an error status both give false.
  return r && r->ok();
}

std::string fresh_s3_bucket_name() {
  // Process ids come round again while one peer runs through many test programs, so a
  // random part keeps a later process from meeting an earlier one's bucket.
  static const std::string run = [] {
    std::random_device device;
    // Eight hex digits of a 32-bit value and the terminating null.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", device());
    return std::string(text);
  }();
  static std::atomic<int> counter{0};
  // The first two names of process 4711 could be vm-4711-0a1b2c3d-0 and vm-4711-0a1b2c3d-1. The
  // atomic counter keeps names distinct across threads.
  return "vm-" + std::to_string(::getpid()) + "-" + run + "-" + std::to_string(counter++);
}

}  // namespace vm::test
