// The browser stand-in against the provider doubles and a loopback listener shaped like a
// sign-in's: each choice reaches the listener as a browser would.
#include "doubles/common/fake_browser.h"

#include "checks_support.h"

namespace vm::test {
namespace {

using checks::encode_pairs;
using checks::LoopbackReceiver;
using checks::Pkce;
using checks::query_param;

// Every sign-in in this file sends this state and compares it with what the listener receives. Its
// 43 characters need no percent-encoding.
const std::string kState = "Q2hlY2tzLXN0YXRlLTQzLWNoYXJhY3RlcnMtbG9uZy0";

// The receiver's port becomes part of `redirect_uri`, so the receiver must exist before the
// address is built. Only the challenge of `pkce` is sent; no test here exchanges a code, so the
// verifier stays unused.
std::string google_address(const GoogleDouble& g, int port, const Pkce& pkce) {
  return g.accounts_base_url() + "/o/oauth2/v2/auth?" +
         encode_pairs(
             checks::google_sign_in(g, "http://localhost:" + std::to_string(port) + "/callback", pkce, kState));
}

// The target of a request line "GET <target> HTTP/1.1".
std::string target_of(const std::string& line) {
  // For "GET /callback?a=1 HTTP/1.1" the spaces are at 3 and 17, so 13 characters from index 4 are
  // the target. A line with no space, or with just one, gives "".
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  return first == std::string::npos || last <= first ? "" : line.substr(first + 1, last - first - 1);
}

TEST(FakeBrowser, EachChoiceReachesTheLoopbackListenerAsABrowserWould) {
  GoogleDouble g;
  g.start();
  using Choice = FakeBrowser::Choice;
  for (Choice choice : {Choice::Approve, Choice::Deny, Choice::WrongState, Choice::StrayConnection}) {
    // The socket listens from construction, so the port is known and connections queue even before
    // the thread accepts them. The destructor joins that thread, so `serve` must be told exactly
    // how many connections will come: two for the stray choice, or one accept would wait for good.
    LoopbackReceiver receiver;
    auto lines = receiver.serve(choice == Choice::StrayConnection ? 2 : 1);
    FakeBrowser browser({.choice = choice, .stray_hold = std::chrono::milliseconds(50)});
    Pkce pkce;
    ASSERT_TRUE(browser(google_address(g, receiver.port(), pkce)));
    auto got = lines.get();
    auto visit = browser.wait();
    SCOPED_TRACE(static_cast<int>(choice));
    EXPECT_EQ(visit.error, "");
    EXPECT_EQ(visit.consent_status, 302);
    // The stray connection comes before the callback, so the callback is the last line for every
    // choice.
    const std::string& line = got.back();
    EXPECT_TRUE(line.starts_with("GET /callback?") && line.ends_with(" HTTP/1.1")) << line;
    EXPECT_EQ(target_of(line), visit.callback_target);
    EXPECT_NE(visit.loopback_reply.find("<html><body>done</body></html>"), std::string::npos);
    std::string target = target_of(line);
    switch (choice) {
      case Choice::Approve:
      case Choice::StrayConnection:
        EXPECT_EQ(query_param(target, "state"), kState);
        EXPECT_TRUE(query_param(target, "code")->starts_with("4/0A"));
        // With a single connection this compares "" with "" and passes; with two, the receiver has
        // recorded an empty line for the one that sent nothing.
        EXPECT_EQ(got.size() == 2 ? got.front() : "", "") << "the stray connection sends nothing";
        EXPECT_EQ(visit.stray_sent, choice == Choice::StrayConnection);
        break;
      case Choice::Deny:
        EXPECT_EQ(query_param(target, "error"), "access_denied");
        EXPECT_EQ(query_param(target, "state"), kState);
        EXPECT_EQ(query_param(target, "code"), std::nullopt);
        break;
      case Choice::WrongState: {
        auto state = query_param(target, "state").value_or("");
        // The wrong state differs from the real one in its first character alone, so a listener
        // that checks just the length or the tail would accept it.
        EXPECT_EQ(state.size(), kState.size());
        EXPECT_NE(state, kState);
        EXPECT_EQ(state.substr(1), kState.substr(1));
        break;
      }
      case Choice::Hostile:  // played against the product's receivers in their sign-in tests
      case Choice::Silence:
        break;
    }
  }
}

TEST(FakeBrowser, SilenceOpenFailureAndRefusedConsentNeverCallTheListener) {
  GoogleDouble g;
  g.start();
  // `serve` is never called here: with no callback coming, its thread would block in accept and
  // the destructor's join would never return.
  LoopbackReceiver receiver;
  Pkce pkce;

  FakeBrowser silent({.choice = FakeBrowser::Choice::Silence});
  ASSERT_TRUE(silent(google_address(g, receiver.port(), pkce)));
  auto visit = silent.wait();
  // Consent still runs and redirects; the silent browser just does not follow the redirect.
  EXPECT_EQ(visit.consent_status, 302);
  EXPECT_EQ(visit.callback_target, "");

  FakeBrowser broken({.open_error = "no browser"});
  auto opened = broken(google_address(g, receiver.port(), pkce));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no browser");
  // The address is recorded even though opening it failed, and `wait` reports an error as well
  // instead of blocking.
  EXPECT_EQ(broken.urls_opened().size(), 1u);
  EXPECT_NE(broken.wait().error, "");

  FakeBrowser refused;
  std::string address = google_address(g, receiver.port(), pkce);
  // "client_id=" is 10 characters long, so this overwrites the first three characters of the id
  // itself. The double then no longer knows the client and answers with a 400 page, which leaves
  // the browser no address to call.
  address.replace(address.find("client_id=") + 10, 3, "zzz");
  ASSERT_TRUE(refused(address));
  auto denied = refused.wait();
  EXPECT_EQ(denied.consent_status, 400);
  EXPECT_NE(denied.error.find("without a redirect"), std::string::npos);
  EXPECT_EQ(denied.callback_target, "");
}

TEST(FakeBrowser, ApprovesAMicrosoftSignInOnItsRegisteredPath) {
  MicrosoftDouble ms;
  ms.start();
  LoopbackReceiver receiver;
  auto lines = receiver.serve();
  Pkce pkce;
  FakeBrowser browser;
  std::string redirect = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/api/storage/onedrive/callback";
  ASSERT_TRUE(browser(ms.login_base_url() + "/common/oauth2/v2.0/authorize?" +
                      encode_pairs(checks::microsoft_sign_in(ms, redirect, pkce, kState))));
  // `get` blocks until the callback has been served; one connection was asked for, so the first
  // line is the callback.
  std::string target = target_of(lines.get().front());
  EXPECT_TRUE(target.starts_with("/api/storage/onedrive/callback?code=")) << target;
  EXPECT_EQ(query_param(target, "state"), kState);
  EXPECT_EQ(browser.wait().error, "");
}

}  // namespace
}  // namespace vm::test
