#pragma once
// The area client of api/policy/.
#include "adapters/api/area_client.h"

namespace vm {

class HttpPolicyApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
