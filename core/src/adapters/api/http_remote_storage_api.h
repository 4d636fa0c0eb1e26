#pragma once
// The area client of api/remote_storage/.
#include "adapters/api/area_client.h"

namespace vm {

class HttpRemoteStorageApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
