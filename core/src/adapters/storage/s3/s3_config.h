#pragma once
// What the S3 storage is built from: the plaintext credentials of one bucket, the secrets in
// wiping buffers, and (tests only) the route to a loopback peer.
#include <chrono>
#include <string>

#include "api_types/remote_storage.h"
#include "domain/secret.h"

namespace vm {

// Region and bucket are checked when a request is built: an invalid one fails every
// operation without anything being sent.
struct S3Credentials {
  SecretString access_key;
  SecretString secret;
  std::string region;
  std::string bucket;
};

// The credentials of the stored Aws record; the record is not changed.
S3Credentials s3_config_from(const api::S3Credentials& record);

// Tests only: reach an S3-compatible peer on loopback. Requests keep the production URL,
// host name and virtual-hosted addressing; the connection goes to 127.0.0.1:`port` and the
// peer's CA is trusted beside the built-in roots.
struct S3TestRoute {
  int port = 0;
  std::string extra_ca_pem;
  std::chrono::seconds stall_timeout{20};
};

}  // namespace vm
