/*
 * Declares the JSON bodies for listing pending policies and for accepting or skipping one. A
 * policy_version_id from the pending list is what a decision refers back to. Most records use the
 * record macro, but the two decision requests share a base struct and one field list, so their
 * codecs are written by hand as json_codec overloads.
 */
#pragma once
// Policies the user must accept ("api/policy/..."): the pending versions and the decisions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_types/json/json.h"
#include "api_types/uuid.h"

namespace vm::api {

// Enumerators and the strings below are matched by position: RefundAndCancellation is fifth and so
// is "refund_and_cancellation". Insert or reorder in both places together, or values will be read
// and written under the wrong name.
enum class PolicyType {
  PrivacyPolicy,
  TermsOfService,
  CookiePolicy,
  AcceptableUse,
  RefundAndCancellation,
  SecurityAndDataHandling,
  Subprocessors,
  DataRetentionAndDeletion
};
VM_JSON_ENUM(PolicyType, "privacy_policy", "terms_of_service", "cookie_policy", "acceptable_use",
             "refund_and_cancellation", "security_and_data_handling", "subprocessors", "data_retention_and_deletion")

struct PendingPolicyResponse {
  Uuid policy_version_id;
  PolicyType policy_type = PolicyType::PrivacyPolicy;
  std::string policy_title;
  std::int32_t version = 0;
  std::string content;
  std::int32_t max_skips = 0;
  std::int32_t times_skipped = 0;
  bool operator==(const PendingPolicyResponse&) const = default;
};
VM_JSON_RECORD(PendingPolicyResponse, field("policy_version_id", &Self::policy_version_id),
               field("policy_type", &Self::policy_type), field("policy_title", &Self::policy_title),
               field("version", &Self::version), field("content", &Self::content), field("max_skips", &Self::max_skips),
               field("times_skipped", &Self::times_skipped))

struct GetPendingPoliciesResponse {
  std::vector<PendingPolicyResponse> list;
  bool operator==(const GetPendingPoliciesResponse&) const = default;
};
VM_JSON_RECORD(GetPendingPoliciesResponse, field("list", &Self::list))

// The decision on one policy version; accepting and skipping send the same body to different
// paths.
struct PolicyDecision {
  Uuid policy_version_id;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  std::optional<std::string> physical_device_id;
  bool operator==(const PolicyDecision&) const = default;
};

// Distinct types with the same members, so that each can have its own codec; PolicyDecision itself
// has none. Equality comes from the base, so a member added to one of these would not be compared
// without an operator of its own.
struct AcceptPolicyRequest : PolicyDecision {};
struct SkipPolicyRequest : PolicyDecision {};

namespace detail {
// The single field list for both requests. Only the record name differs, and the inherited members
// are reached through T, so a field added to PolicyDecision needs one new entry here.
template <class T>
constexpr auto policy_decision_fields(std::string_view name) {
  using namespace ::vm::json::decl;
  return record<T>(name, field("policy_version_id", &T::policy_version_id), field("ip_address", &T::ip_address),
                   field("user_agent", &T::user_agent), field("physical_device_id", &T::physical_device_id));
}
}  // namespace detail

// The std::type_identity argument is only a tag that selects the overload. Tags of a derived and a
// base type are unrelated, so a derived request cannot pick up a codec by conversion to its base.
template <class = void>
constexpr auto json_codec(std::type_identity<AcceptPolicyRequest>) {
  return detail::policy_decision_fields<AcceptPolicyRequest>("AcceptPolicyRequest");
}
template <class = void>
constexpr auto json_codec(std::type_identity<SkipPolicyRequest>) {
  return detail::policy_decision_fields<SkipPolicyRequest>("SkipPolicyRequest");
}

struct AcceptPolicyResponse {
  Uuid id;
  bool operator==(const AcceptPolicyResponse&) const = default;
};
VM_JSON_RECORD(AcceptPolicyResponse, field("id", &Self::id))

struct SkipPolicyResponse {
  Uuid id;
  std::int32_t remaining_skips = 0;
  bool operator==(const SkipPolicyResponse&) const = default;
};
// The number of skips left comes back with the reply, so it can be read without fetching the
// pending list again.
VM_JSON_RECORD(SkipPolicyResponse, field("id", &Self::id), field("remaining_skips", &Self::remaining_skips))

// Compiled once, in policy.cpp.
#define VM_API_POLICY_CODECS                                                                             \
  PolicyType, PendingPolicyResponse, GetPendingPoliciesResponse, AcceptPolicyRequest, SkipPolicyRequest, \
      AcceptPolicyResponse, SkipPolicyResponse
VM_JSON_COMPILED(VM_API_POLICY_CODECS)

}  // namespace vm::api
