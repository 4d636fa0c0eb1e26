// The Microsoft sign-in: redirect-URI rules, the authorization address, the callback rules,
// and whole sign-ins through the fake browser against the Microsoft double (the loopback
// wait itself: oauth_receivers_test).
#include "sign_in/onedrive_auth.h"

#include <gtest/gtest.h>

#include "doubles/common/fake_browser.h"
#include "doubles/common/http_forms.h"
#include "log/log.h"
#include "support/storages/onedrive_double.h"

namespace vm::desktop {
namespace {

using test::FakeBrowser;
using test::MicrosoftDouble;

// Both refusals are complete texts with nothing variable after them, so the table test below
// compares them whole.
constexpr std::string_view kLoopbackOnly = "ONEDRIVE_REDIRECT_URI must be an http localhost loopback URI.";
constexpr std::string_view kWrongPath = "ONEDRIVE_REDIRECT_URI path must be /api/storage/onedrive/callback";
// The pages are spelled out here instead of being taken from the code under test, so a change of
// wording there fails these tests. They are matched as the end of the loopback reply, whatever
// comes before the body.
constexpr std::string_view kSuccessPage =
    "<html><body><h2>Authorization successful!</h2><p>You can close this tab and return to "
    "Vaultmere.</p></body></html>";
constexpr std::string_view kFailurePage =
    "<html><body><h2>Authorization failed</h2><p>Return to Vaultmere and try again.</p></body></html>";

// Each row goes through resolve_onedrive_redirect_uri alone; no listener is opened. Accepted rows
// pin all four parts of the result, refused rows the error kind and its text.
TEST(OneDriveRedirectUri, AcceptsOnlyThePlainHttpLoopbackCallback) {
  struct Case {
    std::string uri;
    // Otherwise the refusal text. One that ends in ": " is a prefix, because a variable detail
    // follows it.
    std::string host_or_error;  // the host when accepted
    // Left empty both when the address names no port and when it names 80, the default of http.
    std::optional<std::uint16_t> port = std::nullopt;
    bool accepted = true;
  };
  const Case cases[] = {
      {"http://localhost/api/storage/onedrive/callback", "localhost"},
      {"http://127.0.0.1:8765/api/storage/onedrive/callback", "127.0.0.1", 8765},
      {"HTTP://LocalHost:80/api/storage/onedrive/callback", "localhost"},
      {"http://127.1:9000/api/storage/onedrive/callback?x=1#frag", "127.0.0.1", 9000},
      {"http://localhost:0/api/storage/onedrive/callback", std::string(kLoopbackOnly), std::nullopt, false},
      {"https://localhost/api/storage/onedrive/callback", std::string(kLoopbackOnly), std::nullopt, false},
      {"http://example.com/api/storage/onedrive/callback", std::string(kLoopbackOnly), std::nullopt, false},
      {"http://[::1]/api/storage/onedrive/callback", std::string(kLoopbackOnly), std::nullopt, false},
      {"http://localhost/api/storage/onedrive/callback/", std::string(kWrongPath), std::nullopt, false},
      {"http://localhost", std::string(kWrongPath), std::nullopt, false},
      {"mailto:owner@example.com", "ONEDRIVE_REDIRECT_URI must include a host", std::nullopt, false},
      {"not a url", "Invalid ONEDRIVE_REDIRECT_URI: ", std::nullopt, false},
      {"", "Invalid ONEDRIVE_REDIRECT_URI: ", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = resolve_onedrive_redirect_uri(c.uri);
    if (c.accepted) {
      // The assertion must come before r is dereferenced. The streamed r.error() is evaluated only
      // when the assertion fails, which is when an error exists.
      ASSERT_TRUE(r.has_value()) << c.uri << ": " << r.error().message();
      EXPECT_EQ(r->scheme, "http");
      EXPECT_EQ(r->host, c.host_or_error) << c.uri;
      EXPECT_EQ(r->port, c.port) << c.uri;
      EXPECT_EQ(r->path, "/api/storage/onedrive/callback");
    } else {
      ASSERT_FALSE(r.has_value()) << c.uri;
      EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
      EXPECT_TRUE(r.error().message().starts_with(c.host_or_error)) << c.uri << ": " << r.error().message();
      // Full texts are compared once more for equality, since starts_with alone would let an
      // unexpected tail pass.
      if (!c.host_or_error.ends_with(": ")) {
        EXPECT_EQ(r.error().message(), c.host_or_error) << c.uri;
      }
    }
  }
  // Null and a value that is not UTF-8 both count as unset and give the default. An empty value
  // counts as set and is handed on unchanged; the last row above shows that resolving it is then
  // refused.
  EXPECT_EQ(default_onedrive_redirect_uri(nullptr), "http://localhost/api/storage/onedrive/callback");
  EXPECT_EQ(default_onedrive_redirect_uri("\xFF"), "http://localhost/api/storage/onedrive/callback");
  EXPECT_EQ(default_onedrive_redirect_uri(""), "");
}

// Pins the whole address as one string, so a reordered parameter fails too. Both trailing slashes
// of the base are dropped, the space in the tenant becomes a plus, and the tilde in the state
// becomes %7E, as form encoding demands, where plain URI encoding would leave it alone.
TEST(MicrosoftAuthorizeUrl, CarriesTheParametersInOrderFormEncoded) {
  EXPECT_EQ(build_microsoft_authorize_url("https://login.example//", "my tenant", "app-id",
                                          "http://localhost:50123/api/storage/onedrive/callback", "st~ate", "chal"),
            "https://login.example/my+tenant/oauth2/v2.0/authorize?client_id=app-id&response_type=code"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A50123%2Fapi%2Fstorage%2Fonedrive%2Fcallback&response_mode=query"
            "&scope=openid+profile+email+offline_access+Files.ReadWrite.AppFolder&state=st%7Eate&code_challenge=chal"
            "&code_challenge_method=S256&prompt=select_account");
}

// The expected state is "S" in each row. A missing query is refused first, then an error
// parameter, then a missing code or state, and last a state that differs. The path is not part of
// these rules: /x is accepted like the real callback path.
TEST(OAuthCallbackQuery, DecidesInTheOrderOfItsRules) {
  struct Case {
    std::string target;
    std::string code_or_error;
    bool ok = false;
  };
  // A repeated name takes its last value, and an empty code is still a code. Pairs split at their
  // first equals sign, so code=v=w gives "v=w" and state=S= gives "S=", a mismatch. Only the first
  // question mark starts the query: in code=c?state=S the code is "c?state=S" and no state is
  // left. Names and the state are case-sensitive. Even an empty error parameter beats a valid
  // code.
  const Case cases[] = {
      {"/api/storage/onedrive/callback?code=c1&state=S", "c1", true},
      {"/x?state=S&code=a%2Fb+c", "a/b c", true},
      {"/x?code=first&code=last&state=S", "last", true},
      {"/x?code=&state=S&other", "", true},
      {"/x?code=v=w&state=S", "v=w", true},
      {"/favicon.ico", "No query parameters in callback"},
      {"/x?code=c&error=&state=S", "Microsoft authorization denied: "},
      {"/x?error=access+denied%21&state=S", "Microsoft authorization denied: access denied!"},
      {"/x?state=S", "No authorization code in callback"},
      {"/x?Code=c&state=S", "No authorization code in callback"},
      {"/x?code=c", "No state in callback"},
      {"/x?code=c?state=S", "No state in callback"},
      {"/x?code=c&state=s", "OAuth state mismatch — possible CSRF"},
      {"/x?code=c&state=S=", "OAuth state mismatch — possible CSRF"},
  };
  for (const auto& c : cases) {
    auto r = parse_oauth_callback(c.target, "S");
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error().message();
      EXPECT_EQ(r->code.view(), c.code_or_error) << c.target;
      EXPECT_EQ(r->state, "S");
    } else {
      ASSERT_FALSE(r.has_value()) << c.target;
      EXPECT_EQ(r.error().message(), c.code_or_error) << c.target;
    }
  }
}

// ---- whole sign-ins against the double

class MicrosoftSignIn : public ::testing::Test {
 protected:
  // Runs before each test body, so the endpoints that options() reads belong to a double that is
  // already started.
  void SetUp() override { ms.start(); }
  // The 30 seconds are only an upper bound: a sign-in that gets its callback returns at once. A
  // test that means to run into the timeout passes a shorter wait.
  MicrosoftSignInOptions options(std::chrono::milliseconds wait = std::chrono::seconds(30)) const {
    return {.endpoints = test::microsoft_endpoints(ms), .callback_wait = wait};
  }
  // Runs one complete sign-in and returns when it has ended either way. What the browser saw is
  // collected afterwards by the caller through browser.wait(). The default redirect names no port,
  // which leaves the choice to the listener.
  CommandResult<api::OneDriveCredentials> sign_in(
      const FakeBrowser& browser, std::string tenant = "common",
      std::string redirect = "http://localhost/api/storage/onedrive/callback",
      std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    FunctionOpener opener(browser);
    return authorize_onedrive(opener, ms.client_id(), tenant, redirect, options(wait));
  }
  MicrosoftDouble ms{MicrosoftDouble::Options{.tenants = {"contoso"}}};
};

TEST_F(MicrosoftSignIn, ApprovedSignInGivesTheCredentials) {
  FakeBrowser browser;
  // The blanks around the tenant are deliberate: they must be gone from the credentials and from
  // both request paths checked below.
  auto creds = sign_in(browser, "  contoso ");
  ASSERT_TRUE(creds.has_value()) << creds.error().message();
  auto visit = browser.wait();
  EXPECT_TRUE(visit.loopback_reply.ends_with(kSuccessPage)) << visit.error;

  EXPECT_EQ(creds->client_id, ms.client_id());
  EXPECT_EQ(creds->tenant, "contoso");
  // The credentials must carry the refresh token the double issued last, not merely some non-empty
  // text.
  EXPECT_EQ(creds->refresh_token.view(), ms.refresh_tokens_issued().back());
  EXPECT_EQ(creds->microsoft_user_id, test::MicrosoftAccount{}.sub);
  EXPECT_EQ(creds->microsoft_user_email, "drive.owner@example.com");

  // One redirect URI with the listener's port, in the address and in the token request.
  auto query = test::parse_form(test::raw_query(visit.url)).value();
  // Kept for the comparison with the token request further down. OAuth demands that the code be
  // redeemed with the same redirect URI that obtained it, so the chosen port has to appear in
  // both.
  auto redirect = test::form_value(query, "redirect_uri").value();
  EXPECT_TRUE(redirect.starts_with("http://localhost:")) << redirect;
  EXPECT_TRUE(redirect.ends_with("/api/storage/onedrive/callback"));
  EXPECT_TRUE(visit.url.starts_with(ms.login_base_url() + "/contoso/oauth2/v2.0/authorize?client_id="));
  auto token = ms.token_requests();
  // Fatal on purpose, because the next lines index the first element.
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].target, "/contoso/oauth2/v2.0/token");
  auto form = test::parse_form(token[0].body).value();
  // Collects the names in the order sent, so a missing, additional or moved field fails.
  std::vector<std::string> names;
  for (const auto& [name, value] : form) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"client_id", "code", "redirect_uri", "grant_type", "code_verifier", "scope"}));
  EXPECT_EQ(test::form_value(form, "redirect_uri"), redirect);
  // A completed sign-in asks for the user and for the app folder once each; a repeated request
  // would show up here.
  EXPECT_EQ(ms.server().count("GET", "/oidc/userinfo"), 1u);
  EXPECT_EQ(ms.server().count("GET", "/v1.0/me/drive/special/approot"), 1u);
}

// Both browsers make other connections to the loopback port besides the real callback, and the
// sign-in must still succeed with the success page.
TEST_F(MicrosoftSignIn, StrayAndHostileConnectionsDoNotEndTheSignIn) {
  for (auto choice : {FakeBrowser::Choice::StrayConnection, FakeBrowser::Choice::Hostile}) {
    FakeBrowser browser({.choice = choice});
    auto creds = sign_in(browser);
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    auto visit = browser.wait();
    EXPECT_TRUE(visit.loopback_reply.ends_with(kSuccessPage)) << visit.error;
    // Confirms that the stray connection really was made; without it the row could pass without
    // testing anything.
    if (choice == FakeBrowser::Choice::StrayConnection) {
      EXPECT_TRUE(visit.stray_sent);
    }
    // The replies are compared whole and in order: first not found, then the failure page. Neither
    // of these requests used up the sign-in, since the credentials arrived all the same.
    if (choice == FakeBrowser::Choice::Hostile) {
      EXPECT_EQ(visit.hostile_replies,
                (std::vector<std::string>{oauth_not_found_reply(), oauth_page_reply(kOAuthFailurePage)}));
    }
  }
}

TEST_F(MicrosoftSignIn, ConfiguredPortIsListenedOnAndKept) {
  // Port 0 lets the system pick a free port. The temporary listener is destroyed at the end of
  // this statement, so the sign-in can bind the same number.
  std::uint16_t port = LoopbackListener::bind(0).value().local_port().value();  // free once dropped
  FakeBrowser browser;
  auto creds = sign_in(browser, "", "http://127.0.0.1:" + std::to_string(port) + "/api/storage/onedrive/callback");
  ASSERT_TRUE(creds.has_value()) << creds.error().message();
  EXPECT_EQ(creds->tenant, "common");
  auto query = test::parse_form(test::raw_query(browser.wait().url)).value();
  EXPECT_EQ(test::form_value(query, "redirect_uri"),
            "http://127.0.0.1:" + std::to_string(port) + "/api/storage/onedrive/callback");

  // This listener has to stay alive until the second sign-in has returned, since it is what makes
  // the port unavailable.
  auto busy = LoopbackListener::bind(0).value();
  std::string taken = std::to_string(busy.local_port().value());
  FakeBrowser unused;
  auto refused = sign_in(unused, "common", "http://localhost:" + taken + "/api/storage/onedrive/callback");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("Failed to bind local listener: ")) << refused.error().message();
  // Binding comes before the browser is opened, so a failed bind leaves the user without a page
  // that could never call back.
  EXPECT_TRUE(unused.urls_opened().empty());
}

TEST_F(MicrosoftSignIn, BrowserOutcomesThatEndTheSignIn) {
  struct Case {
    FakeBrowser::Options browser;
    std::string error;
    std::string_view page;  // empty: the loopback address is not called
  };
  const Case cases[] = {
      {{.choice = FakeBrowser::Choice::Deny}, "Microsoft authorization denied: access_denied", kFailurePage},
      // Answered with the failure page, but no end of the wait: it runs out.
      {{.choice = FakeBrowser::Choice::WrongState}, "Timed out waiting for Microsoft OAuth callback", kFailurePage},
      {{.open_error = "no browser"}, "Failed to open browser: no browser", ""},
      {{.choice = FakeBrowser::Choice::Silence}, "Timed out waiting for Microsoft OAuth callback", ""},
  };
  for (const auto& c : cases) {
    FakeBrowser browser(c.browser);
    // Two of the rows sit out the entire wait, so it is cut to 3 seconds; the other rows end
    // earlier.
    auto r = sign_in(browser, "common", "http://localhost/api/storage/onedrive/callback", std::chrono::seconds(3));
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    // Only rows with a page have a loopback reply to compare.
    if (!c.page.empty()) {
      EXPECT_TRUE(browser.wait().loopback_reply.ends_with(c.page)) << c.error;
    }
  }
  // The double is shared by all rows, so this one check covers them together: no code was redeemed
  // in any of them.
  EXPECT_TRUE(ms.token_requests().empty());
}

// Each row spoils one reply of the double and expects the sign-in to end with that step's message.
// The rows follow the order of the requests: token, user info, app folder.
TEST_F(MicrosoftSignIn, ProviderRepliesThatEndTheSignIn) {
  using test::Fault;
  const std::string token_path = "/common/oauth2/v2.0/token";
  struct Case {
    std::string method;
    std::string path;
    Fault fault;
    std::string error;
    // Set where a parser's own detail follows the text, which is not pinned here.
    bool prefix_only = false;
  };
  const std::string refusal = R"({"error":"invalid_grant"})";
  // A refused status puts the reply's body into the message unchanged. With status 200 the missing
  // field decides: a token reply without refresh_token has its own message, while one without
  // access_token counts as unparsable, as does user info that has an email but no sub.
  const Case cases[] = {
      {"POST", token_path, {.status = 400, .body = refusal}, "Microsoft token exchange failed: " + refusal},
      {"POST",
       token_path,
       {.status = 200, .body = R"({"access_token":"a"})"},
       "No refresh token in response. Ensure offline_access is requested."},
      {"POST",
       token_path,
       {.status = 200, .body = R"({"refresh_token":"r"})"},
       "Failed to parse token response: ",
       true},
      {"GET", "/oidc/userinfo", {.status = 401, .body = "nope"}, "Microsoft user info request failed: nope"},
      {"GET",
       "/oidc/userinfo",
       {.status = 200, .body = R"({"email":"a@b"})"},
       "Failed to parse Microsoft user info: ",
       true},
      {"GET",
       "/v1.0/me/drive/special/approot",
       {.status = 403, .body = "denied"},
       "OneDrive app folder verification failed: denied"},
  };
  for (const auto& c : cases) {
    // A fault must be used up by the sign-in it was added for. The user info rows need a good
    // token reply from the same double that was given three token faults before.
    ms.server().add_fault(c.method, c.path, c.fault);
    FakeBrowser browser;
    auto r = sign_in(browser);
    ASSERT_FALSE(r.has_value()) << c.error;
    if (c.prefix_only)
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.error);
    // Lets the browser's visit finish before the next row sets its fault.
    browser.wait();
  }
}

TEST_F(MicrosoftSignIn, EmailFallsBackToThePreferredUserName) {
  // The first row spells out the tuple type so that the plain braces of the second can take it.
  // With neither address known the sign-in still succeeds and the email stays empty.
  for (auto [email, preferred, expected] :
       {std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>{
            std::nullopt, "owner@contoso.example", "owner@contoso.example"},
        {std::nullopt, std::nullopt, std::nullopt}}) {
    ms.set_consenting_account({.sub = "sub-2", .email = email, .preferred_username = preferred});
    FakeBrowser browser;
    auto creds = sign_in(browser);
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    EXPECT_EQ(creds->microsoft_user_id, "sub-2");
    EXPECT_EQ(creds->microsoft_user_email, expected);
  }
}

// Calls authorize_onedrive directly because sign_in() builds its own options. They hold only a
// pointer to the pool, so the pool has to outlive the call.
TEST_F(MicrosoftSignIn, WaitRunsOnTheBlockingPoolWhenGiven) {
  ThreadPool blocking(1);
  FakeBrowser browser;
  FunctionOpener opener(browser);
  auto opts = options();
  opts.blocking_pool = &blocking;
  auto creds =
      authorize_onedrive(opener, ms.client_id(), "common", "http://localhost/api/storage/onedrive/callback", opts);
  ASSERT_TRUE(creds.has_value()) << creds.error().message();
}

}  // namespace
}  // namespace vm::desktop
