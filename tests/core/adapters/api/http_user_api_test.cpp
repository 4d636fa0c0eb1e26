/*
 * Checks the sign-up, e-mail verification and sign-in calls of the user client against a scripted
 * service. These calls go out without a token, and a 401 to them is reported to the caller without
 * a refresh. The first test runs each plain request through a good reply, two refusals and an
 * empty body. The second runs sign-in against altered replies and checks that the stored access
 * token changes only when the reply could be read.
 */
#include "adapters/api/http_user_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

// The access token comes first and the role sits between two other fields; the edits in the
// sign-in test rely on this order and on the exact spacing.
const std::string kLogin =
    R"({"access_token":"access-new","refresh_token":"refresh-new","user_id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b",)"
    R"("name":"Ada","email":"ada@example.com","role":"SUPER_ADMIN","encryption_setup_required":true})";

// The plain requests: no token even when one is stored, and a 401 is the service's answer,
// not a reason to refresh.
TEST(HttpUserApi, PlainRequestsCarryNoTokenAndNeverRefresh) {
  test::AreaService s;
  HttpUserApi users(s.connection());
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string path;
    std::string body;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"signup",
       [&] {
         return test::outcome(
             users.signup({.name = "Ada", .email = "ada@example.com", .password = SecretText("pw \"1\"")}));
       },
       "/auth/signup", R"({"name":"Ada","email":"ada@example.com","password":"pw \"1\""})",
       R"({"id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b","name":"Ada","email":"ada@example.com","email_verified":false})"},
      {"verify_email",
       [&] { return test::outcome(users.verify_email({.email = "ada@example.com", .code = "123456"})); },
       "/auth/verify-email", R"({"email":"ada@example.com","code":"123456"})",
       R"({"message":"Email verified","verified":true})"},
      {"resend_verification", [&] { return test::outcome(users.resend_verification({.email = "ada@example.com"})); },
       "/auth/resend-verification", R"({"email":"ada@example.com"})", R"({"message":"Code sent"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of the previous case, so the single request expected below and the
    // refresh count at the end belong to this case alone.
    s.server().clear_log();
    s.script(c.path, {{200, c.reply}});
    EXPECT_EQ(c.call(), c.reply);
    auto sent = s.server().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_TRUE(sent[0].header_values("Authorization").empty());

    s.script(c.path, {{401, test::kUnauthorizedBody}});
    EXPECT_EQ(c.call(), "Api:Your session has expired. Please sign in again.");
    s.script(c.path, {{409, R"({"type":"Conflict","data":{"message":"Email already registered"}})"}});
    EXPECT_EQ(c.call(), "Api:Email already registered");
    // The plain road quotes the body it could not read.
    s.script(c.path, {{200, ""}});
    EXPECT_EQ(c.call(), "InvalidUrl:Failed to parse response: EOF while parsing a value at line 1 column 0. Body: ");
    EXPECT_EQ(s.server().count("POST", "/auth/refresh"), 0u);
  }
}

TEST(HttpUserApi, SignInStoresThePairOnlyFromAReadableReply) {
  struct Case {
    std::string name;
    test::Canned reply;
    std::string outcome;  // empty: the reply itself
    std::string stored;   // the access token afterwards
  };
  std::string no_role = kLogin;
  // 21 is the length of the searched text including its comma, so the JSON stays valid. The counts
  // in the edits below must likewise match what they search for.
  no_role.replace(no_role.find(R"("role":"SUPER_ADMIN",)"), 21, "");
  std::string null_role = kLogin;
  null_role.replace(null_role.find(R"("SUPER_ADMIN")"), 13, "null");
  std::string lower_role = kLogin;
  lower_role.replace(lower_role.find("SUPER_ADMIN"), 11, "super_admin");
  std::string no_access = kLogin;
  no_access.replace(no_access.find(R"("access_token":"access-new",)"), 28, "");
  // Adds a second access_token in front; substr(1) drops the original opening brace. The duplicate
  // must be rejected even though both values agree.
  std::string twice = "{" + std::string(R"("access_token":"access-new",)") + kLogin.substr(1);

  // A missing role falls back to USER, but a null or lower-case one makes the whole reply
  // unreadable, and then the old token-1 has to stay.
  std::vector<Case> cases = {
      {"full reply", {200, kLogin}, "", "access-new"},
      {"without a role the role is USER",
       {200, no_role},
       kLogin.substr(0, kLogin.find("SUPER_ADMIN")) + R"(USER","encryption_setup_required":true})",
       "access-new"},
      {"refused", {401, test::kUnauthorizedBody}, "Api:Your session has expired. Please sign in again.", "token-1"},
      {"empty body", {200, ""}, "Transport", "token-1"},
      {"no access token", {200, no_access}, "Transport", "token-1"},
      {"access token twice", {200, twice}, "Transport", "token-1"},
      {"null role", {200, null_role}, "Transport", "token-1"},
      {"role in lower case", {200, lower_role}, "Transport", "token-1"},
      {"error page", {502, "<html>Bad gateway</html>"}, "Transport", "token-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so a token stored by one case cannot hide a failure in the next.
    test::AreaService s;  // signed in as token-1
    HttpUserApi users(s.connection());
    s.script("/auth/login", {c.reply});
    EXPECT_EQ(test::outcome(users.login({.email = "ada@example.com", .password = SecretText("pw")})),
              c.outcome.empty() ? c.reply.body : c.outcome);
    EXPECT_EQ(s.connection().get_access_token()->view(), c.stored);
    auto sent = s.server().requests();
    // One request also in the refused case: the 401 led to no refresh and no second try.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/auth/login");
    EXPECT_EQ(sent[0].body, R"({"email":"ada@example.com","password":"pw"})");
    EXPECT_TRUE(sent[0].header_values("Authorization").empty());
  }
}

}  // namespace
}  // namespace vm
