#pragma once
// A stand-in for the user's browser in sign-in tests. Called with the authorisation
// address the product would open, it returns at once (as an opener does) and, on a thread
// of its own, plays the user at the provider's consent page: it requests the address from
// the provider double (which checks the parameters and answers with a redirect), then
// calls the product's loopback redirect address as a browser would, according to its
// choice, and reads the page the product writes back.
//
//   FakeBrowser browser({.choice = FakeBrowser::Choice::WrongState});
//   auto result = sign_in(..., /*opener=*/browser);   // any callable taking the address
//   FakeBrowser::Visit visit = browser.wait();
//   EXPECT_NE(visit.loopback_reply.find("Authorization failed"), std::string::npos);
//
// Copies share one state, so a copy handed to the product reports to the test's object.
// Only loopback addresses (localhost, 127.0.0.0/8) are ever contacted; "localhost" is
// reached as 127.0.0.1, where the product's listener is bound.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::test {

class FakeBrowser {
 public:
  enum class Choice {
    Approve,          // the consent page's redirect is followed as it came
    Deny,             // the user refuses: redirect URI with error (and the right state)
    WrongState,       // the consent page's redirect with one character of the state changed
    StrayConnection,  // first a connection that sends nothing (held, then closed), then Approve
    Silence,          // the page is "shown"; the loopback address is never called
    Hostile,          // first another local program holds 40 idle connections open, asks
                      // for /favicon.ico and for the redirect with another state, then Approve
  };

  struct Options {
    Choice choice = Choice::Approve;
    std::string deny_error = "access_denied";
    std::chrono::milliseconds stray_hold{300};
    // When set, the opener fails with this text and nothing is visited.
    std::optional<std::string> open_error;
    // How long the loopback connection may take to answer before the browser gives up.
    std::chrono::milliseconds reply_timeout{std::chrono::seconds(20)};
  };

  struct Visit {
    std::string url;               // the address the opener was given
    long consent_status = 0;       // the provider's answer to it
    std::string consent_location;  // its Location header
    std::string callback_target;   // request target sent to the loopback listener; "" if none
    bool stray_sent = false;
    std::vector<std::string> hostile_replies;  // Hostile: what the icon and the forged redirect got
    std::string loopback_reply;                // every byte the product wrote back, until it closed
    std::string error;                         // what kept the browser from going on; "" when nothing
  };

  FakeBrowser();
  explicit FakeBrowser(Options options);

  // The opener: records the address, starts the visit and returns at once; an error
  // (Options::open_error) means the browser could not be opened.
  std::expected<void, std::string> operator()(std::string_view url) const;

  // Waits for the visit started by the latest call (at most `limit`) and returns it; a
  // default Visit with an error when no address was opened.
  Visit wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::vector<std::string> urls_opened() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vm::test
