/*
 * Issues a single GET without parameters and passes its result through.
 */
#include "adapters/api/http_dashboard_api.h"

namespace vm {

ApiResult<api::GetDashboardStatsResponse> HttpDashboardApi::stats() const {
  return get<api::GetDashboardStatsResponse>("api/dashboard/stats");
}

}  // namespace vm
