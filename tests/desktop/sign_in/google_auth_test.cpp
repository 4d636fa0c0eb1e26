// The Google sign-in against the Google double and the fake browser, and its callback
// receiver over real loopback sockets.
#include "sign_in/google_auth.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "doubles/common/fake_browser.h"
#include "doubles/common/http_forms.h"
#include "doubles/google/google_double.h"
#include "log/log.h"
#include "support/files/temp_dir.h"
#include "support/loopback/loopback_client.h"
#include "support/processes/run_command.h"

namespace vm::desktop {
namespace {

using test::FakeBrowser;
using test::Fault;
using test::GoogleDouble;

// Both replies are complete HTTP messages, status line and headers included, so comparing them
// with what the browser read checks the exact bytes and not just the page shown.
const std::string kSuccessReply = oauth_page_reply(kOAuthSuccessPage);
const std::string kFailureReply = oauth_page_reply(kOAuthFailurePage);
// The callback cases build near misses from this value: one drops the last character, one appends
// "=", and one swaps the leading X for x. The first character must therefore stay a capital X, or
// that last case would no longer be a mismatch.
const std::string kState = "Xq3_0-abcdefghijklmnopqrstuvwxyzABCDEFGHIJK";  // 43 characters

class GoogleSignIn : public ::testing::Test {
 protected:
  // The double has to be running before options() is called, because the base URLs handed out
  // there carry its port. GoogleTest builds a new fixture for each test, so no folder or token
  // carries over from one test to the next.
  void SetUp() override { google.start(); }

  // Points all three service bases at the double, so the sign-in talks to it alone. The limit is
  // only an upper bound on the wait for the redirect; a sign-in that gets its redirect returns
  // without using it up.
  GoogleSignInOptions options(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    GoogleSignInOptions o;
    o.endpoints.accounts_base = google.accounts_base_url();
    o.endpoints.oauth_token_base = google.oauth_token_base_url();
    o.endpoints.api_base = google.drive_api_base_url();
    o.callback_limit = limit;
    return o;
  }

  // Runs the whole sign-in with the fake browser standing in for the system's opener. The result
  // covers only the program's side; what the browser saw is read separately with browser.wait().
  // The opener holds the browser by reference, which is fine because it lives only for this call.
  CommandResult<api::GoogleDriveCredentials> sign_in(const FakeBrowser& browser,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    FunctionOpener opener([&](std::string_view url) { return browser(url); });
    return authorize_google_drive(opener, google.client_id(), google.client_secret(), options(limit));
  }

  GoogleDouble google;
};

TEST_F(GoogleSignIn, AuthorisationAddressHasTheNineParametersInOrder) {
  std::string opened;
  // Refusing to open ends the sign-in right after the address is built, so the address can be
  // examined without any redirect. The view is copied into a string because it is read after the
  // call has returned.
  FunctionOpener opener([&](std::string_view url) -> std::expected<void, std::string> {
    opened = url;
    return std::unexpected(std::string("no browser here"));
  });
  // The client id is chosen for its awkward characters: in form encoding the space becomes "+",
  // "/" becomes %2F and "~" becomes %7E.
  auto r = authorize_google_drive(opener, "id with space/~", google.client_secret(), options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CommandError::internal("Failed to open browser: no browser here"));

  auto query = test::parse_form(test::raw_query(opened)).value();
  ASSERT_EQ(query.size(), 9u);
  auto redirect = test::form_value(query, "redirect_uri").value();
  ASSERT_TRUE(redirect.starts_with("http://localhost:") && redirect.ends_with("/callback")) << redirect;
  std::string port = redirect.substr(17, redirect.size() - 17 - 9);
  std::string challenge = test::form_value(query, "code_challenge").value();
  std::string state = test::form_value(query, "state").value();
  // A SHA-256 digest is 32 bytes, which takes 43 characters in base64url without padding.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(state.size(), 43u);
  std::string api = google.drive_api_base_url();
  std::string api_encoded = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(google.server().port());
  // Comparing the whole string fixes the order and the encoding of the parameters, which the
  // lookups by name above cannot show. Only the port, the challenge and the state differ from run
  // to run, so those three are taken from the address itself.
  EXPECT_EQ(opened, google.accounts_base_url() + "/o/oauth2/v2/auth?client_id=id+with+space%2F%7E" +
                        "&redirect_uri=http%3A%2F%2Flocalhost%3A" + port + "%2Fcallback" + "&response_type=code" +
                        "&scope=" + api_encoded + "%2Fauth%2Fdrive.file+openid+email" +
                        "&access_type=offline&prompt=consent&code_challenge=" + challenge +
                        "&code_challenge_method=S256&state=" + state);
  // The listener was released with the failure.
  EXPECT_EQ(test::connect_loopback(static_cast<std::uint16_t>(std::stoi(port))), -1);
}

TEST_F(GoogleSignIn, ApprovedSignInReturnsTheCredentialsAndMakesTheFolderOnce) {
  FakeBrowser browser;
  // The capture must exist before the sign-in starts, since the checks below look for lines
  // written during it as well as for values that must not appear.
  log::ScopedCapture capture;
  auto r = sign_in(browser);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto visit = browser.wait();
  EXPECT_EQ(visit.error, "");
  EXPECT_EQ(visit.loopback_reply, kSuccessReply);

  EXPECT_EQ(r->client_id, google.client_id());
  EXPECT_EQ(r->client_secret.view(), google.client_secret());
  // The token is checked with the double that issued it, so this holds only if the value came
  // through the exchange unaltered.
  EXPECT_TRUE(google.refresh_token_valid(r->refresh_token.view()));
  EXPECT_EQ(r->google_user_id, google.consenting_account().id);
  EXPECT_EQ(r->google_user_email, google.consenting_account().email);
  auto folder = google.item(r->root_folder_id);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->name, "Vaultmere Backups");
  EXPECT_TRUE(folder->is_folder());
  EXPECT_EQ(folder->parents, std::vector<std::string>{google.drive_root_id()});

  // The token request: the verifier behind the challenge, the redirect URI of the address.
  auto url_query = test::parse_form(test::raw_query(visit.url)).value();
  // at(0) throws when no such request was made, and GoogleTest then reports the test as failed
  // instead of reading past the end.
  auto token = google.server().requests_to("POST", "/token").at(0);
  auto form = test::parse_form(token.body).value();
  std::vector<std::string> names;
  for (const auto& [k, v] : form) names.push_back(k);
  // The names are collected in the order sent, so this fails on a missing, additional, repeated or
  // reordered field.
  EXPECT_EQ(names, (std::vector<std::string>{"code", "client_id", "client_secret", "redirect_uri", "grant_type",
                                             "code_verifier"}));
  // OAuth requires the token request to repeat the redirect URI of the authorisation request, so
  // the two are compared with each other and not with a fixed text.
  EXPECT_EQ(test::form_value(form, "redirect_uri"), test::form_value(url_query, "redirect_uri"));
  // Hashing the verifier that was sent must give the challenge from the address. A verifier made
  // afresh for the token request would have the right shape and still fail here.
  EXPECT_EQ(test::s256_challenge(test::form_value(form, "code_verifier").value()),
            test::form_value(url_query, "code_challenge"));
  EXPECT_EQ(test::form_value(form, "grant_type"), "authorization_code");
  EXPECT_TRUE(capture.contains("Google account signed in"));
  // The log may name the folder id, but not the account's e-mail address or id, the refresh token
  // or the client secret.
  EXPECT_FALSE(capture.contains(google.consenting_account().email)) << "the account's e-mail address was logged";
  EXPECT_FALSE(capture.contains(google.consenting_account().id));
  EXPECT_TRUE(capture.contains("Created Vaultmere Backups folder: " + r->root_folder_id));
  EXPECT_FALSE(capture.contains(r->refresh_token.view()));
  EXPECT_FALSE(capture.contains(google.client_secret()));

  // A second sign-in finds the folder instead of making another.
  google.server().clear_log();
  FakeBrowser again;
  auto second = sign_in(again);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->root_folder_id, r->root_folder_id);
  EXPECT_EQ(google.server().count("POST", "/drive/v3/files"), 0u);
  auto search = google.server().requests_to("GET", "/drive/v3/files").at(0);
  // The whole search is compared, including "trashed = false": without that condition a folder in
  // the bin could be taken as the backup folder.
  EXPECT_EQ(test::parse_form(test::raw_query(search.target)),
            (test::FormPairs{{"q",
                              "name = 'Vaultmere Backups' and mimeType = 'application/vnd.google-apps.folder' "
                              "and trashed = false"},
                             {"fields", "files(id)"}}));
}

TEST_F(GoogleSignIn, BrowserOutcomesEndTheSignInWithTheirTexts) {
  struct Case {
    FakeBrowser::Choice choice;
    std::string error;  // "" for success
    std::string reply;
  };
  // A redirect with another state is answered but does not end the wait: it runs out.
  std::vector<Case> cases = {
      {FakeBrowser::Choice::Deny, "Google authorization denied: access_denied", kFailureReply},
      {FakeBrowser::Choice::WrongState, "Timed out waiting for Google OAuth callback", kFailureReply},
      {FakeBrowser::Choice::StrayConnection, "", kSuccessReply},
      {FakeBrowser::Choice::Hostile, "", kSuccessReply},
      {FakeBrowser::Choice::Silence, "Timed out waiting for Google OAuth callback", ""},
  };
  // Each case gets a new browser and a new sign-in, while the double is shared, so later successes
  // may find the folder an earlier one made.
  for (const auto& c : cases) {
    FakeBrowser browser({.choice = c.choice});
    // Cases that are meant to run out get 1.5 seconds to keep the test short. The others keep 20
    // seconds, so a slow machine does not turn a success into a timeout.
    bool runs_out = c.error.starts_with("Timed out");
    auto r = sign_in(browser, std::chrono::milliseconds(runs_out ? 1500 : 20000));
    auto visit = browser.wait();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      if (c.choice == FakeBrowser::Choice::StrayConnection) {
        // Without this check the case could pass even if the stray connection had never been made.
        EXPECT_TRUE(visit.stray_sent);
      }
      if (c.choice == FakeBrowser::Choice::Hostile) {
        // The two hostile requests are answered in order, first as an unknown path and then with
        // the failure page, and the real redirect still succeeds after them.
        EXPECT_EQ(visit.hostile_replies, (std::vector<std::string>{oauth_not_found_reply(), kFailureReply}));
      }
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
    }
    // With the wrong state the browser gets the failure page although the sign-in itself ends by
    // timeout; with silence there is no redirect and so no reply.
    EXPECT_EQ(visit.loopback_reply, c.reply) << c.error;
  }
}

TEST_F(GoogleSignIn, ProviderFailuresGiveTheirTexts) {
  FakeBrowser browser;
  const std::string body400 = R"({"error":"invalid_grant","error_description":"Bad Request"})";
  struct Case {
    std::string method, path;
    Fault fault;
    std::string error;
  };
  // The cases follow the flow: token, user info, folder search, folder creation. Creation is
  // reached only while the double's drive has no such folder, so a succeeding case must not be put
  // before those. A missing field is reported at the closing brace: {"id":"1"} is 10 characters,
  // hence column 10. A wrong type is reported at the value, hence column 11 for the 1 in
  // {"files":[1]}.
  std::vector<Case> cases = {
      {"POST", "/token", {.status = 400, .body = body400}, "Token exchange failed: " + body400},
      {"POST",
       "/token",
       {.status = 200, .body = R"({"access_token":"at.x","refresh_token":null})"},
       "No refresh token in response — ensure prompt=consent"},
      {"POST",
       "/token",
       {.status = 200, .body = R"({"refresh_token":"rt"})"},
       "Failed to parse token response: missing field `access_token` at line 1 column 22"},
      {"GET", "/oauth2/v1/userinfo", {.status = 500, .body = "oops"}, "Google userinfo request failed: oops"},
      {"GET",
       "/oauth2/v1/userinfo",
       {.status = 200, .body = R"({"id":"1"})"},
       "Failed to parse Google userinfo: missing field `email` at line 1 column 10"},
      {"GET", "/drive/v3/files", {.status = 403, .body = "denied"}, "Drive folder search failed: denied"},
      {"GET",
       "/drive/v3/files",
       {.status = 200, .body = R"({"files":[1]})"},
       "Failed to parse folder search: invalid type: integer `1`, expected struct FileResource at line 1 column 11"},
      {"POST", "/drive/v3/files", {.status = 500, .body = ""}, "Drive folder creation failed: "},
      {"POST",
       "/drive/v3/files",
       {.status = 200, .body = "{}"},
       "Failed to parse folder creation: missing field `id` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    google.server().add_fault(c.method, c.path, c.fault);
    // Clearing the log before each run and the faults after it keeps the cases apart: the count
    // below covers this sign-in alone, and a fault cannot reach the next one.
    google.server().clear_log();
    auto r = sign_in(browser);
    google.server().clear_faults();
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
    // A null refresh token counts as a missing one and stops the flow before the account is looked
    // up.
    if (c.error.starts_with("No refresh token")) {
      EXPECT_EQ(google.server().count("GET", "/oauth2/v1/userinfo"), 0u);
    }
  }
}

TEST_F(GoogleSignIn, FolderSearchRepliesDecideBetweenFindingAndCreating) {
  struct Case {
    std::string body;
    std::optional<std::string> root;  // none: created
  };
  // The first of several folders wins. A reply without "files", with null or with an empty list
  // means that no folder exists, and is not an error.
  std::vector<Case> cases = {
      {R"({"files":[{"id":"first"},{"id":"second"}]})", "first"},
      {R"({"kind":"drive#fileList"})", std::nullopt},
      {R"({"files":null})", std::nullopt},
      {R"({"files":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeBrowser browser;
    // Only the search is answered with the prepared body; creation still reaches the double.
    // Folders made by earlier cases therefore do not matter, as the prepared reply hides them from
    // the search.
    google.server().add_fault("GET", "/drive/v3/files", {.status = 200, .body = c.body});
    google.server().clear_log();
    auto r = sign_in(browser);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(google.server().count("POST", "/drive/v3/files"), c.root ? 0u : 1u) << c.body;
    if (c.root) {
      EXPECT_EQ(r->root_folder_id, *c.root);
    } else {
      auto create = google.server().requests_to("POST", "/drive/v3/files").at(0);
      // The body is compared as text, so the order of its keys counts too.
      EXPECT_EQ(create.body, R"({"mimeType":"application/vnd.google-apps.folder","name":"Vaultmere Backups"})");
    }
  }
}

TEST_F(GoogleSignIn, MissingClientSettingsAreRefusedBeforeAnythingOpens) {
  std::vector<std::string> opened;
  // This opener reports success, so a sign-in that got this far by mistake would leave its address
  // in the list checked at the end.
  FunctionOpener opener([&](std::string_view url) -> std::expected<void, std::string> {
    opened.emplace_back(url);
    return {};
  });
  auto no_secret = authorize_google_drive(opener, google.client_id(), "", options());
  ASSERT_FALSE(no_secret.has_value());
  EXPECT_EQ(no_secret.error().message(),
            "Google sign-in is not configured: no OAuth client secret (set GOOGLE_CLIENT_SECRET, or build with "
            "VAULTMERE_GOOGLE_CLIENT_SECRET)");
  auto no_id = authorize_google_drive(opener, "", google.client_secret(), options());
  ASSERT_FALSE(no_id.has_value());
  EXPECT_NE(no_id.error().message().find("no OAuth client id"), std::string::npos);
  EXPECT_TRUE(opened.empty());
  // The committed build carries no client: both settings are empty unless given at configure time.
  EXPECT_EQ(builtin_google_client_secret().empty(), builtin_google_client_id().empty());
}

// The query checks of the redirect that ends the wait (the receiver itself: oauth_receivers_test).
TEST(GoogleOAuthCallback, QueriesDecideInTheOrderOfTheirRules) {
  const std::string s = "state=" + kState;
  struct Case {
    std::string target;
    std::string code;   // expected code when it succeeds
    std::string error;  // expected error otherwise
  };
  // The cases fix the precedence. Of repeated codes the last counts, of repeated errors the first,
  // and a code outweighs an error. An error without a code is reported even when the state is
  // missing. Only the first "?" starts the query, so in "code=c?state=..." the state is part of
  // the code's value and none is found.
  std::vector<Case> cases = {
      {"/callback?code=4%2F0Ab+x&" + s + "&scope=a", "4/0Ab x", ""},
      {"/callback?" + s + "&code=c=d=", "c=d=", ""},
      {"/callback?code=first&code=second&" + s, "second", ""},
      {"/callback?code=&" + s, "", ""},
      {"/callback?error=x&code=c&" + s, "c", ""},
      {"/callback?" + s + "&state=other&code=c", "", "OAuth state mismatch — possible CSRF"},
      {"/callback?code=c&state=" + kState + "=", "", "OAuth state mismatch — possible CSRF"},
      {"/callback?code=c&state=" + kState.substr(0, 42), "", "OAuth state mismatch — possible CSRF"},
      {"/callback?code=c&state=x" + kState.substr(1), "", "OAuth state mismatch — possible CSRF"},
      {"/callback?code=c", "", "No state in callback"},
      {"/callback?code=c?" + s, "", "No state in callback"},
      {"/callback?Code=c&" + s, "", "No authorization code in callback"},
      {"/callback?error=access_denied&error=second&" + s, "", "Google authorization denied: access_denied"},
      {"/callback?error=a+b%21", "", "Google authorization denied: a b!"},
      {"/callback?" + s, "", "No authorization code in callback"},
      {"/favicon.ico", "", "No query parameters in callback"},
  };
  for (const auto& c : cases) {
    auto r = parse_google_oauth_callback(c.target, kState);
    // Success is told by the empty error and not by the code, because "code=" with a valid state
    // succeeds with an empty code.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error().message();
      EXPECT_EQ(r->code.view(), c.code) << c.target;
      EXPECT_EQ(r->state, kState);
    } else {
      ASSERT_FALSE(r.has_value()) << c.target;
      EXPECT_EQ(r.error(), CommandError::internal(c.error)) << c.target;
    }
  }
}

// Debian's Chromium follows the double's redirect to "localhost", trying ::1 first, while a
// local program tries to hold [::1] on the listener's port to take the code: it cannot, and
// the browser's request reaches the sign-in.
TEST_F(GoogleSignIn, ARealBrowserReachesTheListenerAndNoOtherProgramCanHoldIpv6Loopback) {
  const std::filesystem::path chromium = "/usr/bin/chromium";
  ASSERT_TRUE(std::filesystem::exists(chromium)) << "Debian's chromium is needed (scripts/bootstrap)";
  test::TempDir profile;
  // Destroying a future from std::async waits for its task. Being declared after the profile
  // directory, this one is destroyed first, so Chromium has exited before its directory goes, even
  // when an assertion ends the test early.
  std::future<test::CommandResult> browser;
  std::future<std::string> taken;  // what the other program received, when it could listen
  bool other_listened = false;
  FunctionOpener opener([&](std::string_view url) -> std::expected<void, std::string> {
    auto redirect = test::form_value(test::parse_form(test::raw_query(url)).value(), "redirect_uri").value();
    // The last colon stands before the port, and stoi stops at the first character that is not a
    // digit: "5000/callback" gives 5000.
    auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    // The address already names the port, so the sign-in's listener is bound by now. The attempt
    // comes before the browser starts, so that a success would put the other program in place for
    // the first connection.
    if (int other = test::listen_loopback(AF_INET6, port); other >= 0) {
      other_listened = true;
      // Accepting blocks until someone connects, so it runs on its own thread. The descriptor is
      // captured by value because the variable ends with this if, and the task closes it.
      taken = std::async(std::launch::async, [other] {
        int fd = ::accept(other, nullptr, nullptr);
        std::string got;
        char buf[512];
        if (ssize_t n = fd >= 0 ? ::recv(fd, buf, sizeof buf, 0) : -1; n > 0)
          got.assign(buf, static_cast<std::size_t>(n));
        if (fd >= 0) ::close(fd);
        ::close(other);
        return got;
      });
    }
    // The opener has to return so that the sign-in can go on to receive the redirect, hence the
    // separate task. It takes its own copy of the address, since the view need not outlive the
    // call.
    browser = std::async(std::launch::async, [&, u = std::string(url)] {
      // --dump-dom prints the page Chromium ends up on, which is how the success page is
      // recognised below. The temporary profile keeps the run apart from any existing one.
      return test::run_command({chromium.string(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--user-data-dir=" + profile.path().string(), "--dump-dom", u});
    });
    return {};
  });
  auto r =
      authorize_google_drive(opener, google.client_id(), google.client_secret(), options(std::chrono::seconds(30)));
  // The streamed message is evaluated only on failure, so taken.get() does not block a passing
  // run.
  EXPECT_FALSE(other_listened) << "another program held [::1] and received: " << (taken.valid() ? taken.get() : "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(google.refresh_token_valid(r->refresh_token.view()));
  // The future is valid only if the opener ran, and calling get() on an invalid one is undefined.
  ASSERT_TRUE(browser.valid());
  auto run = browser.get();
  EXPECT_NE(run.output.find("Authorization successful!"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace vm::desktop
