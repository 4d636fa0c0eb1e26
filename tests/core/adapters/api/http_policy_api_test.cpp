/*
 * Checks the policy client against a scripted service. A table of calls pins the method, path and
 * JSON body of the pending, accept and skip operations, and checks that the reply reaches the
 * caller as sent. A second test feeds in policy types that cannot be parsed and expects an error
 * in place of a shortened list. Both build their pending lists from one sample policy.
 */
#include "adapters/api/http_policy_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

using test::OperationCase;

// The lower-case type comes before the capitalised title, so a search for subprocessors finds the
// type value and not the title.
const std::string kPolicy =
    R"({"policy_version_id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a01","policy_type":"subprocessors",)"
    R"("policy_title":"Subprocessors","version":3,"content":"We use these.","max_skips":2,"times_skipped":1})";

TEST(HttpPolicyApi, EachOperationSendsItsRequestAndPassesTheReplyThrough) {
  test::AreaService s;
  HttpPolicyApi policies(s.connection());
  // Given in capitals, written back in lower case; texts escaped as JSON.
  api::PolicyDecision decision{.policy_version_id = *Uuid::parse_hyphenated("0190A7B2-3C4D-7E8F-9A0B-1C2D3E4F5A01"),
                               .ip_address = "203.0.113.7",
                               .user_agent = "Vaultmere \"desktop\"\t1.0",
                               .physical_device_id = "machine-1"};
  // Accepting and skipping the same decision send the same bytes.
  const std::string decision_body =
      R"({"policy_version_id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a01","ip_address":"203.0.113.7",)"
      R"("user_agent":"Vaultmere \"desktop\"\t1.0","physical_device_id":"machine-1"})";
  // Leaves the three optional fields unset; the table expects them as explicit nulls, not as
  // absent keys.
  api::AcceptPolicyRequest bare{{.policy_version_id = decision.policy_version_id}};

  std::vector<OperationCase> cases = {
      {"pending", [&] { return test::outcome(policies.pending()); }, "GET", "/api/policy/pending", std::nullopt,
       R"({"list":[)" + kPolicy + "]}"},
      {"pending, nothing awaiting", [&] { return test::outcome(policies.pending()); }, "GET", "/api/policy/pending",
       std::nullopt, R"({"list":[]})"},
      {"accept", [&] { return test::outcome(policies.accept({decision})); }, "POST", "/api/policy/accept",
       decision_body, R"({"id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a02"})"},
      {"accept with the id alone", [&] { return test::outcome(policies.accept(bare)); }, "POST", "/api/policy/accept",
       R"({"policy_version_id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a01","ip_address":null,"user_agent":null,"physical_device_id":null})",
       R"({"id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a02"})"},
      {"skip", [&] { return test::outcome(policies.skip({decision})); }, "POST", "/api/policy/skip", decision_body,
       R"({"id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a03","remaining_skips":1})"},
  };
  test::run_operation_table(s, cases);
}

TEST(HttpPolicyApi, AnUnknownPolicyTypeFailsTheWholePendingList) {
  test::AreaService s;
  HttpPolicyApi policies(s.connection());
  // One spelling differs from the accepted one by a capital letter, the other by an underscore, so
  // matching must be exact.
  for (std::string type : {"Subprocessors", "sub_processors"}) {
    SCOPED_TRACE(type);
    std::string other = kPolicy;
    other.replace(other.find("subprocessors"), 13, type);
    // The good policy goes first, so a parser that kept the entries read before the bad one would
    // be caught.
    s.script("/api/policy/pending", {{200, R"({"list":[)" + kPolicy + "," + other + "]}"}});
    auto r = policies.pending();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("Failed to parse response: unknown variant `" + type + "`"))
        << r.error().text();
  }
}

}  // namespace
}  // namespace vm
