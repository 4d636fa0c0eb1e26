// The Google double's consent step, token endpoint and user info over real HTTP: the
// parameter checks, PKCE, one-use codes, refresh grants and the refresh-token rules.
#include "doubles/google/google_double.h"

#include "checks_support.h"

namespace vm::test {
namespace {

using checks::bearer;
using checks::encode_pairs;
using checks::json_of;
using checks::Pkce;
using checks::post_form;
using checks::query_param;
using checks::send;

// The helpers follow a sign-in: `sign_in` makes the parameters, `authorise` sends them, `code_for`
// takes the code from the redirect and `exchange` trades it for tokens. The same Pkce must go
// through both ends, since the verifier is checked against the challenge given at consent.
class GoogleOAuthDouble : public ::testing::Test {
 protected:
  void SetUp() override { g.start(); }

  // Nothing needs to listen on this port, because the redirects are read from the Location header
  // and not followed. The token request must repeat the same address.
  std::string redirect_uri() const { return "http://localhost:50123/callback"; }

  // The nine parameters in the order the sign-in sends them.
  FormPairs sign_in(const Pkce& pkce) const {
    return checks::google_sign_in(g, redirect_uri(), pkce, "st-43-characters-of-state-abcdefghijklmnopq");
  }

  http::Response authorise(const FormPairs& params) {
    return send({.url = g.accounts_base_url() + "/o/oauth2/v2/auth?" + encode_pairs(params)});
  }

  // A code for these parameters, taken from the redirect.
  std::string code_for(const FormPairs& params) {
    auto r = authorise(params);
    EXPECT_EQ(r.status, 302) << r.body;
    auto location = std::string(r.header("location").value_or(""));
    EXPECT_EQ(query_param(location, "error"), std::nullopt) << location;
    // The code comes back decoded, so `exchange` can encode it again without doubling the percent
    // signs.
    return query_param(location, "code").value_or("");
  }

  // Without changes this is a valid request. Each change is applied in turn by `with_change`, so
  // "<drop>" removes a field.
  http::Response exchange(const std::string& code, const Pkce& pkce, FormPairs changes = {}) {
    FormPairs fields{{"code", code},
                     {"client_id", g.client_id()},
                     {"client_secret", g.client_secret()},
                     {"redirect_uri", redirect_uri()},
                     {"grant_type", "authorization_code"},
                     {"code_verifier", pkce.verifier}};
    for (const auto& [name, value] : changes) fields = checks::with_change(fields, name, value);
    return post_form(g.oauth_token_base_url() + "/token", fields);
  }

  GoogleDouble g;
};

TEST_F(GoogleOAuthDouble, ConsentRedirectsWithStateAndAnEncodedCode) {
  Pkce pkce;
  auto r = authorise(sign_in(pkce));
  ASSERT_EQ(r.status, 302) << r.body;
  std::string location(r.header("location").value_or(""));
  // The state stands before the code in the query, so a client has to look parameters up by name
  // and not by position.
  EXPECT_TRUE(location.starts_with(redirect_uri() + "?state=st-43-characters")) << location;
  // The code holds a "/", which only a client that decodes the query gets right.
  EXPECT_NE(location.find("&code=4%2F0A"), std::string::npos) << location;
  EXPECT_TRUE(query_param(location, "code")->starts_with("4/0A"));
}

TEST_F(GoogleOAuthDouble, ConsentRefusesWhatGoogleRefuses) {
  // A bad client or redirect address gives a 400 page, since redirecting would send the browser to
  // an address that has not been verified. Once both are good, other errors go back by a 302 with
  // an error code. The redirect must be plain HTTP on the loopback host with an explicit port
  // other than 0, and the scope must be the full address, not its short name. A parameter the
  // double does not know is also an error.
  checks::expect_consent_refusals(
      {
          {"client_id", "other.apps.example", 400, ""},
          {"redirect_uri", "https://localhost:50123/callback", 400, ""},
          {"redirect_uri", "http://example.com:50123/callback", 400, ""},
          {"redirect_uri", "http://localhost/callback", 400, ""},
          {"redirect_uri", "http://localhost:0/callback", 400, ""},
          {"response_type", "token", 302, "unsupported_response_type"},
          {"scope", "drive.file openid", 302, "invalid_scope"},
          {"scope", "<drop>", 302, "invalid_scope"},
          {"access_type", "forever", 302, "invalid_request"},
          {"prompt", "always", 302, "invalid_request"},
          {"code_challenge_method", "plain", 302, "invalid_request"},
          {"code_challenge", "short", 302, "invalid_request"},
          {"code_challenge", "<drop>", 302, "invalid_request"},
          {"state", "<twice>", 302, "invalid_request"},
          {"include_granted_scopes", "true", 302, "invalid_request"},
      },
      [&] { return sign_in(Pkce{}); }, [&](const FormPairs& params) { return authorise(params); });
}

TEST_F(GoogleOAuthDouble, CodeExchangeChecksClientRedirectAndVerifier) {
  struct Case {
    FormPairs changes;
    long status;
    std::string error;
  };
  // A well-formed verifier that belongs to no challenge sent here, so the first case fails on the
  // PKCE comparison and not on the format.
  Pkce other;
  // A wrong client secret is a 401 invalid_client, but a missing one is a 400 invalid_request.
  std::vector<Case> cases = {
      {{{"code_verifier", other.verifier}}, 400, "invalid_grant"},
      {{{"code_verifier", "<drop>"}}, 400, "invalid_grant"},
      {{{"code_verifier", "too-short"}}, 400, "invalid_grant"},
      {{{"redirect_uri", "http://localhost:50124/callback"}}, 400, "redirect_uri_mismatch"},
      {{{"client_secret", "wrong"}}, 401, "invalid_client"},
      {{{"client_secret", "<drop>"}}, 400, "invalid_request"},
      {{{"client_id", "other.apps.example"}}, 401, "invalid_client"},
      {{{"grant_type", "password"}}, 400, "unsupported_grant_type"},
      {{{"code", "4/0Anever-issued"}}, 400, "invalid_grant"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Pkce pkce;
    // Every case gets a fresh code, so the refusal comes from the changed field and not from a
    // code already spent.
    auto r = exchange(code_for(sign_in(pkce)), pkce, cases[i].changes);
    EXPECT_EQ(r.status, cases[i].status) << i << " " << r.body;
    EXPECT_EQ(json_of(r)["error"], cases[i].error) << i;
  }

  Pkce pkce;
  std::string code = code_for(sign_in(pkce));
  auto good = exchange(code, pkce);
  ASSERT_EQ(good.status, 200) << good.body;
  auto j = json_of(good);
  EXPECT_TRUE(g.access_token_valid(j["access_token"].get<std::string>()));
  EXPECT_TRUE(g.refresh_token_valid(j["refresh_token"].get<std::string>()));
  EXPECT_EQ(j["token_type"], "Bearer");
  EXPECT_TRUE(j.contains("id_token"));
  // The request is the same as the one that just succeeded; the code has been used, and that alone
  // makes it fail.
  EXPECT_EQ(json_of(exchange(code, pkce))["error"], "invalid_grant") << "a code serves once";

  // Sent by hand because `post_form` always uses the form type; the token endpoint does not read
  // JSON bodies.
  auto json_body = send({.method = "POST",
                         .url = g.oauth_token_base_url() + "/token",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"grant_type":"refresh_token"})"});
  EXPECT_EQ(json_body.status, 400);
  EXPECT_EQ(json_of(json_body)["error"], "invalid_request");
}

TEST_F(GoogleOAuthDouble, RefreshTokensComeOnlyWithOfflineConsentAndRefreshesKeepThem) {
  // Runs a whole sign-in with the given changes and tells whether the token reply held a refresh
  // token.
  auto refresh_in = [&](FormPairs changes) {
    Pkce pkce;
    FormPairs params = sign_in(pkce);
    for (const auto& [name, value] : changes) params = checks::with_change(params, name, value);
    return json_of(exchange(code_for(params), pkce)).contains("refresh_token");
  };
  // The order of these four matters, because the double remembers that the account has had an
  // offline grant. The online sign-in gives no refresh token and does not count as the first; the
  // next one does. After that, a refresh token comes only with prompt=consent, which the unchanged
  // parameters send.
  EXPECT_FALSE(refresh_in({{"access_type", "online"}}));
  EXPECT_TRUE(refresh_in({{"prompt", "select_account"}})) << "the account's first offline grant";
  EXPECT_FALSE(refresh_in({{"prompt", "select_account"}})) << "later ones need prompt=consent";
  EXPECT_TRUE(refresh_in({}));

  // Issued directly by the double, so this part does not depend on the sign-ins above.
  std::string refresh = g.issue_refresh_token();
  auto grant = [&](const std::string& token) {
    return post_form(g.oauth_token_base_url() + "/token", {{"client_id", g.client_id()},
                                                           {"client_secret", g.client_secret()},
                                                           {"refresh_token", token},
                                                           {"grant_type", "refresh_token"}});
  };
  auto r = grant(refresh);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json_of(r);
  // A refresh returns a new access token only, so the client must keep the refresh token it
  // already has and not overwrite it with nothing.
  EXPECT_FALSE(j.contains("refresh_token"));
  EXPECT_TRUE(g.access_token_valid(j["access_token"].get<std::string>()));
  // The same request that worked a moment ago now fails, and the description is the text by which
  // a client's log can show the cause.
  g.revoke_refresh_token(refresh);
  auto refused = grant(refresh);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json_of(refused)["error_description"], "Token has been expired or revoked.");
}

TEST_F(GoogleOAuthDouble, UserInfoNamesTheConsentingAccountAndItsEmailOnlyWithTheScope) {
  g.set_consenting_account({.id = "4242", .email = "second@example.com"});
  // Each call issues a token with just these scopes, so the two replies differ by the email scope
  // alone.
  auto info = [&](std::vector<std::string> scopes) {
    return send(
        {.url = g.userinfo_base_url() + "/oauth2/v1/userinfo", .headers = bearer(g.issue_access_token(scopes))});
  };
  auto with_email = json_of(info({"openid", "email"}));
  // The id is a JSON string, although it looks like a number.
  EXPECT_EQ(with_email["id"], "4242");
  EXPECT_EQ(with_email["email"], "second@example.com");
  auto without = json_of(info({"openid"}));
  EXPECT_EQ(without["id"], "4242");
  EXPECT_FALSE(without.contains("email"));
  // Without a token the request is refused, even though an account is set.
  EXPECT_EQ(send({.url = g.userinfo_base_url() + "/oauth2/v1/userinfo"}).status, 401);
}

}  // namespace
}  // namespace vm::test
