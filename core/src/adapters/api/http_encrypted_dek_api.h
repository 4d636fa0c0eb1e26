#pragma once
// The area client of api/encrypted_dek/ (the wrapped key copies).
#include "adapters/api/area_client.h"

namespace vm {

class HttpEncryptedDekApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
