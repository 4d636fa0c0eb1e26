// Policies to accept or skip.
#include "api_types/policy.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// The golden calls pin the written form of each record; the table then pins which texts the reader
// refuses and with what message.
TEST(Records, PolicyRecords) {
  // The id is given in upper case but body expects A_JSON in lower case, so this also pins that
  // parsing ignores case and writing uses small letters.
  AcceptPolicyRequest accept{
      {*Uuid::parse("0190F0C2-7A3B-7C4D-8E5F-0123456789AB"), std::nullopt, "agent \"x\"\n", std::nullopt}};
  // Wraps the accept request, yet must print the same flat object: the nesting exists in C++ and
  // not in the JSON.
  SkipPolicyRequest skip{{accept}};
  std::string body = "{\"policy_version_id\":" A_JSON
                     ",\"ip_address\":null,\"user_agent\":\"agent \\\"x\\\"\\n\",\"physical_device_id\":null}";
  golden(accept, body);
  golden(skip, body);
  golden(GetPendingPoliciesResponse{{PendingPolicyResponse{kA, PolicyType::Subprocessors, "Sub", 2, "text", 0, 0}}},
         "{\"list\":[{\"policy_version_id\":" A_JSON
         ",\"policy_type\":\"subprocessors\",\"policy_title\":\"Sub\",\"version\":2,"
         "\"content\":\"text\",\"max_skips\":0,\"times_skipped\":0}]}");
  golden(AcceptPolicyResponse{kA}, "{\"id\":" A_JSON "}");
  golden(SkipPolicyResponse{kA, -1}, "{\"id\":" A_JSON ",\"remaining_skips\":-1}");
  std::string pending = "[" A_JSON ",\"%s\",\"t\",1,\"c\",0,0]";
  // Replaces the placeholder inside pending itself, which is captured by reference. One call uses
  // the placeholder up; for another call pending would have to be built anew, since find would no
  // longer locate it.
  auto with_type = [&](std::string_view t) { return "{\"list\":[" + pending.replace(pending.find("%s"), 2, t) + "]}"; };
  // Variant names must match exactly, so a capital letter or a hyphen is refused. In the array row
  // the policy name stands where the id belongs, and the UUID parser counts characters from 1,
  // hence p at 1.
  examples({
      {as<GetPendingPoliciesResponse>(), with_type("Privacy_policy"),
       "unknown variant `Privacy_policy`, expected one of `privacy_policy`, `terms_of_service`, `cookie_policy`, "
       "`acceptable_use`, `refund_and_cancellation`, `security_and_data_handling`, `subprocessors`, "
       "`data_retention_and_deletion`"},
      {as<GetPendingPoliciesResponse>(), "{}", "missing field `list`"},
      {as<GetPendingPoliciesResponse>(), R"({"list":null})", "invalid type: null, expected a sequence"},
      {as<PolicyType>(), R"({"privacy_policy":null})", "ok"},
      {as<PolicyType>(), R"("privacy-policy")",
       "unknown variant `privacy-policy`, expected one of `privacy_policy`, `terms_of_service`, `cookie_policy`, "
       "`acceptable_use`, `refund_and_cancellation`, `security_and_data_handling`, `subprocessors`, "
       "`data_retention_and_deletion`"},
      {as<PendingPolicyResponse>(), "[\"privacy_policy\"," A_JSON ",\"t\",1,\"c\",0,0]",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `p` at 1"},
      {as<SkipPolicyResponse>(), "{\"id\":" A_JSON ",\"remaining_skips\":2147483648}",
       "invalid value: integer `2147483648`, expected i32"},
      {as<AcceptPolicyResponse>(), "[]", "invalid length 0, expected struct AcceptPolicyResponse with 1 element"},
      {as<AcceptPolicyRequest>(), R"({"user_agent":"x"})", "missing field `policy_version_id`"},
  });
}

}  // namespace
}  // namespace vm::api
