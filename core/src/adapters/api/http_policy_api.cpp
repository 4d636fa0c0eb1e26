/*
 * Reads the pending policies with a GET and posts the user's decision on one. accept and skip
 * differ only in types and path, so a swapped path would send the opposite decision.
 */
#include "adapters/api/http_policy_api.h"

namespace vm {

ApiResult<api::GetPendingPoliciesResponse> HttpPolicyApi::pending() const {
  return get<api::GetPendingPoliciesResponse>("api/policy/pending");
}

ApiResult<api::AcceptPolicyResponse> HttpPolicyApi::accept(const api::AcceptPolicyRequest& request) const {
  return post<api::AcceptPolicyResponse>("api/policy/accept", request);
}

ApiResult<api::SkipPolicyResponse> HttpPolicyApi::skip(const api::SkipPolicyRequest& request) const {
  return post<api::SkipPolicyResponse>("api/policy/skip", request);
}

}  // namespace vm
