#pragma once
// The area client of api/policy/: the policy versions awaiting the user, and accepting or
// skipping one (the same body to two paths).
#include "adapters/api/area_client.h"
#include "api_types/policy.h"

namespace vm {

class HttpPolicyApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  ApiResult<api::GetPendingPoliciesResponse> pending() const;
  ApiResult<api::AcceptPolicyResponse> accept(const api::AcceptPolicyRequest& request) const;
  ApiResult<api::SkipPolicyResponse> skip(const api::SkipPolicyRequest& request) const;
};

}  // namespace vm
