#pragma once
// The area client of api/gc/ (garbage collection).
#include "adapters/api/area_client.h"

namespace vm {

class HttpGcApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
