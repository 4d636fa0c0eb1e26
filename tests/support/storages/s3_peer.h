#pragma once
// The S3-compatible test peer started by scripts/peers (scripts/peers.d/s3rver.sh), read
// from its VAULTMERE_S3_* variables.
#include <memory>
#include <optional>
#include <string>

#include "adapters/storage/s3/s3_storage_adaptor.h"

namespace vm::test {

struct S3Peer {
  int port = 0;
  std::string ca_pem;     // the CA of the peer's certificate (not among the built-in roots)
  std::string cert_file;  // the peer's certificate and key, for loopback doubles of it
  std::string key_file;
  std::string access_key;
  std::string secret;
  std::string region;
  std::string bucket;
};

// Null when the peer's variables are missing; `missing_s3_peer_message` says what to run.
const S3Peer* s3_peer();
extern const char* const missing_s3_peer_message;

S3Credentials s3_credentials(const S3Peer& peer, std::string bucket);
// The route that reaches `port` (the peer itself when 0) trusting the peer's CA.
S3TestRoute s3_route(const S3Peer& peer, int port = 0);
// An adaptor on the peer for `bucket` (default: the peer's own).
std::unique_ptr<S3StorageAdaptor> make_s3_adaptor(const S3Peer& peer, std::string bucket = {});
// Creates a new, empty bucket on the peer; false when the peer refused.
bool create_s3_bucket(const S3Peer& peer, const std::string& bucket);
// A bucket name not used before in this process.
std::string fresh_s3_bucket_name();

}  // namespace vm::test
