#pragma once
// The area client of api/chunk/.
#include "adapters/api/area_client.h"

namespace vm {

class HttpChunkApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
