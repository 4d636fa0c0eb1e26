#pragma once
// The area client of api/encrypted_dek/: storing one wrapped copy of the data-encryption key
// (per key type, with its salt text) and fetching the copy of a key type back. Both are
// POSTs; the bearer token alone ties a copy to the account.
#include "adapters/api/area_client.h"
#include "api_types/user.h"

namespace vm {

class HttpEncryptedDekApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  ApiResult<api::StoreEncryptedDekResponse> store(const api::StoreEncryptedDekRequest& request) const;
  // The service's NotFound (no copy of that type) is returned as it came.
  ApiResult<api::GetEncryptedDekResponse> get(api::KeyType key_type) const;
};

}  // namespace vm
