// The Microsoft double's consent step, token endpoint and OIDC user info over real HTTP:
// the raw tenant segment, the parameter checks, PKCE for a public client, refresh-token
// rotation and the identity claims.
#include "doubles/microsoft/microsoft_double.h"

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

const std::string& kScope = checks::kOneDriveScope;

// The helpers follow the order of a sign-in: sign_in() builds the parameters, code_for() sends
// them and takes the code out of the redirect, exchange_fields() and token() redeem it, and
// refresh() goes on from there. One Pkce object has to serve both sign_in() and exchange_fields(),
// since the challenge and the verifier must match.
class MicrosoftOAuthDouble : public ::testing::Test {
 protected:
  void SetUp() override { ms.start(); }

  std::string redirect_uri() const { return "http://localhost:50200/api/storage/onedrive/callback"; }

  // The parameters in the order the sign-in sends them.
  FormPairs sign_in(const Pkce& pkce) const {
    return checks::microsoft_sign_in(ms, redirect_uri(), pkce, "s-43-characters-aaaaaaaaaaaaaaaaaaaaaaaaaaa");
  }

  // The tenant goes into the path as given, so a caller encodes it, whereas the parameters are
  // encoded here.
  http::Response authorise(const FormPairs& params, const std::string& tenant = "common") {
    return send({.url = ms.login_base_url() + "/" + tenant + "/oauth2/v2.0/authorize?" + encode_pairs(params)});
  }

  // A refused consent is recorded as a failure but does not stop the test. The caller then gets an
  // empty code, and the exchange after it fails too.
  std::string code_for(const FormPairs& params) {
    auto r = authorise(params);
    EXPECT_EQ(r.status, 302) << r.body;
    return query_param(r.header("location").value_or(""), "code").value_or("");
  }

  http::Response token(FormPairs fields, const std::string& tenant = "common") {
    return post_form(ms.login_base_url() + "/" + tenant + "/oauth2/v2.0/token", fields);
  }

  // The redirect address must be the same one that sign_in() sent, because the exchange compares
  // the two.
  FormPairs exchange_fields(const std::string& code, const Pkce& pkce) const {
    return {{"client_id", ms.client_id()},    {"code", code},
            {"redirect_uri", redirect_uri()}, {"grant_type", "authorization_code"},
            {"code_verifier", pkce.verifier}, {"scope", kScope}};
  }

  http::Response refresh(const std::string& refresh_token, const std::string& scope = kScope) {
    return token({{"client_id", ms.client_id()},
                  {"refresh_token", refresh_token},
                  {"grant_type", "refresh_token"},
                  {"scope", scope}});
  }

  // Tenants are configured by their decoded names, while requests carry the encoded form: "my
  // tenant" is reached as my%20tenant. "common" works without being listed.
  MicrosoftDouble ms{{.tenants = {"my tenant", "contoso.example"}}};
};

TEST_F(MicrosoftOAuthDouble, ConsentUnderARawTenantSegmentRedirectsWithCodeThenState) {
  for (const std::string tenant : {"common", "my%20tenant", "contoso.example"}) {
    Pkce pkce;
    auto r = authorise(sign_in(pkce), tenant);
    ASSERT_EQ(r.status, 302) << tenant << " " << r.body;
    std::string location(r.header("location").value_or(""));
    // Checking the start of the address fixes the order as well: code has to be the first
    // parameter, with state somewhere after it.
    EXPECT_TRUE(location.starts_with(redirect_uri() + "?code=M.C5_BAY.2.U.")) << location;
    EXPECT_NE(location.find("&state=s-43-characters"), std::string::npos);
    EXPECT_EQ(token(exchange_fields(query_param(location, "code").value_or(""), pkce), tenant).status, 200) << tenant;
  }
  // Counted before the exchange for an unknown tenant below adds another request. Index 1 is the
  // second tenant of the loop, and its target is logged with %20 still encoded.
  EXPECT_EQ(ms.token_requests().size(), 3u);
  EXPECT_EQ(ms.token_requests()[1].target, "/my%20tenant/oauth2/v2.0/token");
  Pkce pkce;
  // In a path a plus is not a space, so this does not name the tenant "my tenant".
  EXPECT_EQ(authorise(sign_in(pkce), "my+tenant").status, 400);
  // The code "x" is invalid too, but the unknown tenant is what gets reported, so that check comes
  // first.
  EXPECT_EQ(json_of(token(exchange_fields("x", pkce), "nobody"))["error_codes"][0], 90002);
}

TEST_F(MicrosoftOAuthDouble, ConsentRefusesWhatTheIdentityPlatformRefuses) {
  // Each row names a parameter, its bad value, the expected status and the expected error. A wrong
  // client or redirect address is answered with 400 directly, since the browser must not be sent
  // to an address that was not accepted. Other errors go back to the client by redirect. The
  // redirect rows vary the path, the port (0 and absent), the scheme and the host.
  checks::expect_consent_refusals(
      {
          {"client_id", "00000000-0000-0000-0000-000000000000", 400, ""},
          {"redirect_uri", "http://localhost:50200/callback", 400, ""},
          {"redirect_uri", "http://localhost:0/api/storage/onedrive/callback", 400, ""},
          {"redirect_uri", "http://localhost/api/storage/onedrive/callback", 400, ""},
          {"redirect_uri", "https://localhost:50200/api/storage/onedrive/callback", 400, ""},
          {"redirect_uri", "http://example.com:50200/api/storage/onedrive/callback", 400, ""},
          {"response_type", "token", 302, "unsupported_response_type"},
          {"response_mode", "fragment", 302, "invalid_request"},
          {"scope", "openid Files.ReadWrite.Everything", 302, "invalid_scope"},
          {"code_challenge_method", "plain", 302, "invalid_request"},
          {"code_challenge", "abc", 302, "invalid_request"},
          {"prompt", "sometimes", 302, "invalid_request"},
          {"state", "<twice>", 302, "invalid_request"},
          {"nonce", "n", 302, "invalid_request"},
      },
      [&] { return sign_in(Pkce{}); }, [&](const FormPairs& params) { return authorise(params); });
}

TEST_F(MicrosoftOAuthDouble, CodeExchangeIsForAPublicClientWithPkce) {
  struct Case {
    FormPairs extra;
    std::string replace;  // field whose value is replaced by `value`
    std::string value;
    long status;
    int code;  // AADSTS number
  };
  // Supplies a verifier that is well formed but belongs to another challenge. It must give 501481,
  // while the malformed "short" gives 501491.
  Pkce other;
  std::vector<Case> cases = {
      {{{"client_secret", "s"}}, "", "", 401, 700025},
      {{}, "code_verifier", other.verifier, 400, 501481},
      {{}, "code_verifier", "short", 400, 501491},
      {{}, "redirect_uri", "http://localhost:50201/api/storage/onedrive/callback", 400, 50011},
      {{}, "client_id", "00000000-0000-0000-0000-000000000000", 400, 700016},
      {{}, "grant_type", "client_credentials", 400, 70003},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case redeems a new code with its own pair, so a refusal can only come from the one
    // field that was changed.
    Pkce pkce;
    FormPairs fields = exchange_fields(code_for(sign_in(pkce)), pkce);
    // An empty `replace` matches no field name, so the first case leaves all fields as they are
    // and only adds the client secret.
    for (auto& f : fields)
      if (f.first == cases[i].replace) f.second = cases[i].value;
    fields.insert(fields.end(), cases[i].extra.begin(), cases[i].extra.end());
    auto r = token(fields);
    EXPECT_EQ(r.status, cases[i].status) << i << " " << r.body;
    EXPECT_EQ(json_of(r)["error_codes"][0], cases[i].code) << i;
  }

  Pkce pkce;
  FormPairs fields = exchange_fields(code_for(sign_in(pkce)), pkce);
  auto good = json_of(token(fields));
  EXPECT_TRUE(ms.access_token_valid(good["access_token"].get<std::string>()));
  EXPECT_TRUE(ms.refresh_token_valid(good["refresh_token"].get<std::string>()));
  // Exactly the fields that just succeeded are sent again, so the used code is the only possible
  // reason for refusal.
  EXPECT_EQ(json_of(token(fields))["error_codes"][0], 54005) << "a code serves once";

  FormPairs without_offline = sign_in(pkce);
  // Replaces the scope by position, so it depends on the order in which microsoft_sign_in() lists
  // its parameters. The exchange still sends the full kScope, which shows that a refresh token
  // depends on what was consented to and not on what the exchange asks for.
  without_offline[4].second = "openid Files.ReadWrite.AppFolder";
  EXPECT_FALSE(json_of(token(exchange_fields(code_for(without_offline), pkce))).contains("refresh_token"));
}

TEST_F(MicrosoftOAuthDouble, RefreshRepliesFollowTheRotationSetting) {
  using Rotation = MicrosoftDouble::RefreshRotation;
  struct Case {
    Rotation rotation;
    bool new_token;
    bool old_still_valid;
  };
  // Rotate hands out a new token and keeps the old one, None hands out no new one, and
  // RotateAndRevokeOld makes the old one useless once it has been exchanged.
  for (const auto& c : {Case{Rotation::Rotate, true, true}, Case{Rotation::None, false, true},
                        Case{Rotation::RotateAndRevokeOld, true, false}}) {
    ms.set_refresh_rotation(c.rotation);
    std::string old = ms.issue_refresh_token();
    auto r = refresh(old);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json_of(r);
    EXPECT_EQ(j.contains("refresh_token"), c.new_token);
    // Without rotation the reply has no such field to read. With it, the new token must differ
    // from the old one and also work.
    if (c.new_token) {
      EXPECT_NE(j["refresh_token"], old);
      EXPECT_EQ(refresh(j["refresh_token"]).status, 200);
    }
    // The old token was already used once above, so this is its second use. It succeeds unless the
    // setting revokes it.
    EXPECT_EQ(refresh(old).status == 200, c.old_still_valid);
  }
  std::string rt = ms.issue_refresh_token();
  // Asks for a wider scope than the sign-in's and is refused for the scope, although the token
  // itself is valid.
  EXPECT_EQ(json_of(refresh(rt, "openid Files.ReadWrite.All"))["error"], "invalid_scope");
  // Built by hand because refresh() always sends a scope, and here its absence is what has to be
  // refused.
  EXPECT_EQ(token({{"client_id", ms.client_id()}, {"refresh_token", rt}, {"grant_type", "refresh_token"}}).status, 400);
  ms.revoke_refresh_token(rt);
  auto refused = refresh(rt);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json_of(refused)["error"], "invalid_grant");
}

TEST_F(MicrosoftOAuthDouble, UserInfoClaimsFollowAccountAndScopes) {
  struct Case {
    MicrosoftAccount account;
    std::vector<std::string> scopes;
    // nullopt means that the claim must be absent from the reply, not present and empty.
    std::optional<std::string> email;
    std::optional<std::string> preferred;
  };
  // A claim needs both the data and the scope. The second account has no address although the
  // email scope is granted. The third has both values but only the openid scope, so neither may
  // appear.
  std::vector<Case> cases = {
      {{.sub = "s1", .email = "a@example.com", .preferred_username = "a@live.example"},
       {"openid", "profile", "email"},
       "a@example.com",
       "a@live.example"},
      {{.sub = "s2", .email = std::nullopt, .preferred_username = "b@live.example"},
       {"openid", "profile", "email"},
       std::nullopt,
       "b@live.example"},
      {{.sub = "s3", .email = "c@example.com", .preferred_username = "c@live.example"},
       {"openid"},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Set before the token is issued and used, so that the reply describes this case's account.
    ms.set_consenting_account(c.account);
    auto j = json_of(
        send({.url = ms.graph_origin() + "/oidc/userinfo", .headers = bearer(ms.issue_access_token(c.scopes))}));
    EXPECT_EQ(j["sub"], c.account.sub);
    // Asks contains() first, since a missing claim has to become nullopt and reading it as a
    // string would throw.
    EXPECT_EQ(j.contains("email") ? std::optional<std::string>(j["email"]) : std::nullopt, c.email) << c.account.sub;
    EXPECT_EQ(j.contains("preferred_username") ? std::optional<std::string>(j["preferred_username"]) : std::nullopt,
              c.preferred)
        << c.account.sub;
  }
  // A valid token without the openid scope gets 403, and a request with no token at all gets 401.
  EXPECT_EQ(send({.url = ms.graph_origin() + "/oidc/userinfo",
                  .headers = bearer(ms.issue_access_token(std::vector<std::string>{"Files.ReadWrite.AppFolder"}))})
                .status,
            403);
  EXPECT_EQ(send({.url = ms.graph_origin() + "/oidc/userinfo"}).status, 401);
}

}  // namespace
}  // namespace vm::test
