#pragma once
// The area client of api/dashboard/: the account's totals, fetched anew on every call.
#include "adapters/api/area_client.h"
#include "api_types/dashboard.h"

namespace vm {

class HttpDashboardApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  ApiResult<api::GetDashboardStatsResponse> stats() const;
};

}  // namespace vm
