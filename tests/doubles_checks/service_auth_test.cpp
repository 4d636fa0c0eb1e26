// Accounts, sign-in and the bearer-token rules of the service double.
#include "api_types/base64.h"
#include "doubles_checks/service_double_fixture.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;

// Returns the decoded middle part of a JWT, whose three parts are separated by dots. The signature
// is not checked here; callers only search the claims as text.
std::string claims_of(const std::string& jwt) {
  auto first = jwt.find('.');
  auto second = jwt.find('.', first + 1);
  EXPECT_NE(second, std::string::npos) << jwt;
  auto payload = jwt.substr(first + 1, second - first - 1);
  EXPECT_EQ(payload.find('='), std::string::npos) << "claims must not be padded";
  auto bytes = base64url_decode(payload);
  EXPECT_TRUE(bytes.has_value()) << payload;
  // A payload that does not decode has already been reported above. Returning an empty string lets
  // the caller's searches fail with a message instead of reading an empty optional.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string{};
}

using ServiceAuth = ServiceDoubleCheck;

// Walks one new account through the required order: sign up, confirm the emailed code, sign in.
// The first sign-in attempt comes too early and must fail.
TEST_F(ServiceAuth, SignUpNeedsTheEmailedCodeBeforeSignInAndSignInGivesAnExpiringJwt) {
  auto signup =
      send("POST", "auth/signup", R"({"name":"Ann","email":"ann@example.com","password":"pw-1"})", std::nullopt);
  ASSERT_EQ(signup.status, 200) << signup.body;
  auto id = field(signup.body, "id");
  EXPECT_EQ(signup.body, R"({"id":")" + id + R"(","name":"Ann","email":"ann@example.com","email_verified":false})");
  EXPECT_EQ(service.user_id("ann@example.com"), id);

  const std::string login = R"({"email":"ann@example.com","password":"pw-1"})";
  // The password is correct here, so the refusal is a 400 with a message and not the 401 used for
  // bad credentials.
  auto unverified = send("POST", "auth/login", login, std::nullopt);
  EXPECT_EQ(unverified.status, 400);
  EXPECT_EQ(unverified.body, R"({"type":"Validation","data":{"message":"Email not verified"}})");

  auto code = service.verification_code("ann@example.com");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->size(), 6u);
  // A wrong code must not use up the account's chance to verify, since a correct one is accepted
  // further down.
  auto wrong = send("POST", "auth/verify-email", R"({"email":"ann@example.com","code":"x"})", std::nullopt);
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  auto resend = send("POST", "auth/resend-verification", R"({"email":"ann@example.com"})", std::nullopt);
  EXPECT_EQ(resend.status, 200) << resend.body;
  // The code is read again after the resend and this value is the one submitted, so the test holds
  // whether or not a resend changes the code.
  auto fresh = service.verification_code("ann@example.com");
  auto verified =
      send("POST", "auth/verify-email", R"({"email":"ann@example.com","code":")" + *fresh + "\"}", std::nullopt);
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_NE(verified.body.find(R"("verified":true)"), std::string::npos) << verified.body;

  // The clock and the lifetime must be set before signing in, because the expiry is written into
  // the token when it is issued: 1700000000 + 120 = 1700000120.
  service.set_now(ServiceTime{} + 1'700'000'000s);
  service.set_access_token_lifetime(120s);
  auto signin = send("POST", "auth/login", login, std::nullopt);
  ASSERT_EQ(signin.status, 200) << signin.body;
  auto access = field(signin.body, "access_token");
  auto refresh = field(signin.body, "refresh_token");
  // Both tokens and the user id are spliced in from earlier replies. encryption_setup_required is
  // true because this account has stored no wrapped key.
  EXPECT_EQ(signin.body,
            R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","user_id":")" + id +
                R"(","name":"Ann","email":"ann@example.com","role":"USER","encryption_setup_required":true})");
  EXPECT_EQ(std::count(access.begin(), access.end(), '.'), 2);
  auto claims = claims_of(access);
  EXPECT_NE(claims.find(R"("exp":1700000120)"), std::string::npos) << claims;
  EXPECT_NE(claims.find(R"("sub":")" + id + "\""), std::string::npos) << claims;
}

// Each row sends one request without a token and compares status and body exactly, so the wording
// of the error is part of the contract.
TEST_F(ServiceAuth, SignUpAndSignInRefusals) {
  struct Case {
    const char* path;
    const char* body;
    long status;
    const char* reply;
  };
  // A wrong password and an unknown email get the same 401 and body. A missing field is a 400 that
  // names the field and the request type.
  const Case cases[] = {
      {"auth/signup", R"({"name":"B","email":"owner@example.com","password":"p"})", 409,
       R"({"type":"Conflict","data":{"message":"An account with this email already exists"}})"},
      {"auth/login", R"({"email":"owner@example.com","password":"wrong"})", 401, R"({"type":"Unauthorized"})"},
      {"auth/login", R"({"email":"nobody@example.com","password":"secret-pw"})", 401, R"({"type":"Unauthorized"})"},
      {"auth/login", R"({"email":"owner@example.com"})", 400,
       R"({"type":"Validation","data":{"message":"missing field `password` in LoginRequest"}})"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", c.path, std::string(c.body), std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
}

// Checks what the API accepts as a bearer token, using tokens issued before and after a revocation
// and a clock moved by hand up to the expiry.
TEST_F(ServiceAuth, ApiRoutesNeedAValidUnexpiredUnrevokedBearerToken) {
  service.set_now(ServiceTime{} + 1'700'000'000s);
  service.set_access_token_lifetime(600s);
  auto fresh = service.issue_tokens(user).access_token;
  auto soon_revoked = service.issue_tokens(user).access_token;

  // Takes the complete header value, or none, so that malformed headers can be sent as they are. A
  // transport failure becomes a default Reply instead of a read from an empty result.
  auto call = [&](std::optional<std::string> header) {
    http::Request r{.method = "GET", .url = service.base_url() + "api/dashboard/stats"};
    if (header) r.headers.push_back({"Authorization", *header});
    auto reply = client->send(r);
    return reply ? Reply{reply->status, reply->body} : Reply{};
  };
  EXPECT_EQ(call("Bearer " + fresh).status, 200);

  // Revocation covers the tokens issued so far. One issued directly afterwards works, although the
  // clock was not advanced in between.
  service.revoke_access_tokens(user);
  auto after_revoke = service.issue_tokens(user).access_token;
  // The lifetime is 600 seconds. At 599 the token is still accepted, and one second later, exactly
  // at its expiry, it is refused.
  service.advance(599s);
  EXPECT_EQ(call("Bearer " + after_revoke).status, 200);
  service.advance(1s);

  // Covers no header, another scheme, a scheme without a token, text that is no token, a token
  // from before the revocation and one that has expired. All get the same reply, so a client
  // cannot tell the reasons apart.
  const std::optional<std::string> refused[] = {
      std::nullopt, "Basic abc", "Bearer", "Bearer not-a-token", "Bearer " + soon_revoked, "Bearer " + after_revoke};
  for (const auto& header : refused) {
    auto r = call(header);
    EXPECT_EQ(r.status, 401) << header.value_or("(none)");
    EXPECT_EQ(r.body, R"({"type":"Unauthorized"})");
  }
}

// Runs one refresh token through normal use, forced failures and rotation, then checks expiry and
// revocation on later tokens. The refresh count is checked along the way.
TEST_F(ServiceAuth, RefreshHandsOutANewPairUnlessMadeToFailRevokedOrExpired) {
  service.set_now(ServiceTime{} + 1'700'000'000s);
  service.set_refresh_token_lifetime(3600s);
  auto pair = service.issue_tokens(user);
  // Sends no access token: the refresh token in the body is enough, so a client can still refresh
  // once its access token has expired.
  auto refresh = [&](const std::string& refresh_token) {
    return send("POST", "auth/refresh", R"({"refresh_token":")" + refresh_token + "\"}", std::nullopt);
  };

  auto first = refresh(pair.refresh_token);
  ASSERT_EQ(first.status, 200) << first.body;
  auto access = field(first.body, "access_token");
  EXPECT_EQ(first.body,
            R"({"access_token":")" + access + R"(","refresh_token":")" + field(first.body, "refresh_token") + "\"}");
  EXPECT_EQ(send("GET", "api/dashboard/stats", std::nullopt, access).status, 200);
  EXPECT_EQ(service.refresh_count(), 1);

  // The next two refreshes fail although the token is valid. The third succeeds with the same
  // token, so a forced failure does not consume it, and the count goes from 1 to 2 only.
  service.fail_next_refreshes(2);
  EXPECT_EQ(refresh(pair.refresh_token).status, 401);
  EXPECT_EQ(refresh(pair.refresh_token).status, 401);
  EXPECT_EQ(refresh(pair.refresh_token).status, 200);
  EXPECT_EQ(service.refresh_count(), 2);

  // Until now the same refresh token could be used repeatedly. With rotation on it works once
  // more, and that use retires it in favour of the one in the reply.
  service.set_refresh_token_rotation(true);
  auto rotated = refresh(pair.refresh_token);
  ASSERT_EQ(rotated.status, 200);
  EXPECT_EQ(refresh(pair.refresh_token).status, 401) << "a used refresh token must stop working";
  auto next = field(rotated.body, "refresh_token");

  // Moves the clock by the full lifetime, so the rotated token, unused so far, fails because of
  // its age.
  service.advance(3600s);
  EXPECT_EQ(refresh(next).status, 401) << "refresh tokens expire";
  // Issued after the clock moved, so it has not expired. Its refusal below comes from the
  // revocation, which covers the access token as well as the refresh token.
  auto late = service.issue_tokens(user);
  service.revoke_all_tokens(user);
  EXPECT_EQ(refresh(late.refresh_token).status, 401);
  EXPECT_EQ(send("GET", "api/dashboard/stats", std::nullopt, late.access_token).status, 401);
  // Three refreshes succeeded: the first, the one after the forced failures and the rotated one.
  // The five refused ones are not counted.
  EXPECT_EQ(service.refresh_count(), 3);
}

}  // namespace
}  // namespace vm::test
