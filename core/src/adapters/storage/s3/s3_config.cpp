/*
 * Copies a stored credential record into S3Credentials, without checking region or bucket.
 */
#include "adapters/storage/s3/s3_config.h"

namespace vm {

S3Credentials s3_config_from(const api::S3Credentials& r) {
  return S3Credentials{SecretString(r.access_key), SecretString(r.secret.view()), r.region, r.bucket};
}

}  // namespace vm
