#pragma once
// The area client of api/dashboard/stats.
#include "adapters/api/area_client.h"

namespace vm {

class HttpDashboardApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
