#pragma once
// The area client of api/local_device/.
#include "adapters/api/area_client.h"

namespace vm {

class HttpLocalDeviceApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
