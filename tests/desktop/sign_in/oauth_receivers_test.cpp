// The two sign-in receivers (Google's and Microsoft's) over real loopback sockets: only the
// redirect for their callback path with the sign-in's state ends the wait; whatever else a
// local program sends is answered and passed over, and the real browser still gets through.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "sign_in/google_auth.h"
#include "sign_in/onedrive_auth.h"
#include "support/loopback/loopback_client.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kReceiverState = "S-state_0123";

struct Receiver {
  std::string provider;
  std::string path;
  // The listener is passed by value, so the receiver owns it and its sockets close when the wait
  // is over.
  std::function<CommandResult<OAuthCallback>(LoopbackListener, std::string, std::chrono::milliseconds)> wait;
};

// The list is static because Waiting's task keeps a reference to its receiver, which must stay
// valid for as long as that task runs.
const std::vector<Receiver>& receivers() {
  static const std::vector<Receiver> all = {
      {"Google", "/callback",
       [](LoopbackListener l, std::string state, std::chrono::milliseconds limit) {
         return handle_google_oauth_callback(std::move(l), std::move(state), limit);
       }},
      {"Microsoft", "/api/storage/onedrive/callback", wait_for_onedrive_oauth_callback},
  };
  return all;
}

// A receiver waiting on a listener of its own.
class Waiting {
 public:
  // The listener is bound before the task starts, so a test may connect at once: the system queues
  // the connection until the receiver accepts it. The port is read first because the listener is
  // then moved into the task, whose lambda is mutable so that it can move it on.
  explicit Waiting(const Receiver& r, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto listener = LoopbackListener::bind().value();
    port_ = listener.local_port().value();
    result_ = std::async(std::launch::async, [&r, limit, l = std::move(listener)]() mutable {
      return r.wait(std::move(l), std::string(kReceiverState), limit);
    });
  }
  std::uint16_t port() const { return port_; }
  // Sends `request` on a connection of its own and reads until the receiver closes it.
  std::string exchange(std::string_view request) const {
    int fd = test::connect_loopback(port_);
    // This text differs from the empty string, which stands for a connection closed without a
    // reply.
    if (fd < 0) return "(no connection)";
    // Closing the sending side afterwards tells the receiver that nothing more will come, so an
    // unfinished line such as "GET" is settled at once and not left until its time is up.
    test::send_all(fd, request);
    ::shutdown(fd, SHUT_WR);
    std::string reply = test::read_to_close(fd);
    ::close(fd);
    return reply;
  }
  // Blocks until the wait ends, and may be called once, since get() empties the future.
  CommandResult<OAuthCallback> result() { return result_.get(); }

 private:
  std::uint16_t port_ = 0;
  // Its destructor waits for the task too, so a Waiting dropped without a redirect holds the test
  // up until the limit.
  std::future<CommandResult<OAuthCallback>> result_;
};

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

TEST(OAuthReceivers, EveryOtherRequestIsAnsweredAndTheWaitGoesOn) {
  const std::string s = "state=" + std::string(kReceiverState);
  const std::string not_found = oauth_not_found_reply();
  const std::string failure = oauth_page_reply(kOAuthFailurePage);
  for (const auto& r : receivers()) {
    SCOPED_TRACE(r.provider);
    struct Case {
      std::string request;
      std::string reply;
    };
    // Another path gets the not-found reply, and the path must match whole: one more "x" is enough
    // to miss. The right path without a matching state gets the failure page, also when a second
    // state follows the right one. Requests without a readable target are closed without a reply.
    const Case cases[] = {
        {get("/favicon.ico"), not_found},
        {get("/other?code=c&" + s), not_found},
        {get(r.path + "x?code=c&" + s), not_found},
        {get("/?code=c&" + s), not_found},
        {get(r.path), failure},
        {get(r.path + "?code=c"), failure},
        {get(r.path + "?code=c&state=T"), failure},
        {get(r.path + "?code=c&" + s + "&state=T"), failure},
        {get(r.path + "?code=c?" + s), failure},
        {get(r.path + "?error=access_denied"), failure},  // a provider's refusal needs the state too
        {"GET\r\n\r\n", ""},
        {"\r\n", ""},
        {"GET", ""},
        {"GET " + r.path + "?code=\xff&" + s + " HTTP/1.1\r\n\r\n", ""},  // not UTF-8
        {"", ""},
    };
    Waiting waiting(r);
    // All cases go to the same receiver one after another, so each reply also shows that the
    // request before it did not end the wait.
    for (const auto& c : cases) EXPECT_EQ(waiting.exchange(c.request), c.reply) << c.request;
    EXPECT_EQ(waiting.exchange(get(r.path + "?code=the+code&" + s)), oauth_page_reply(kOAuthSuccessPage));
    auto result = waiting.result();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->code.view(), "the code");
    EXPECT_EQ(result->state, kReceiverState);
    EXPECT_EQ(test::connect_loopback(waiting.port()), -1) << "the listener outlived the wait";
  }
}

TEST(OAuthReceivers, TheRedirectWithTheStateEndsTheWaitWithItsOutcome) {
  const std::string s = "state=" + std::string(kReceiverState);
  for (const auto& r : receivers()) {
    SCOPED_TRACE(r.provider);
    struct Case {
      std::string query;
      std::string error;  // empty: the code "c"
    };
    const Case cases[] = {
        {"?code=c&" + s, ""},
        {"?" + s + "&code=c", ""},
        {"?error=access_denied&" + s, r.provider + " authorization denied: access_denied"},
        {"?" + s, "No authorization code in callback"},
    };
    for (const auto& c : cases) {
      // Each of these queries ends the wait, so every case needs a new receiver.
      Waiting waiting(r);
      std::string reply = waiting.exchange(get(r.path + c.query));
      auto result = waiting.result();
      if (c.error.empty()) {
        ASSERT_TRUE(result.has_value()) << c.query << ": " << result.error().message();
        EXPECT_EQ(result->code.view(), "c");
        EXPECT_EQ(reply, oauth_page_reply(kOAuthSuccessPage));
      } else {
        ASSERT_FALSE(result.has_value()) << c.query;
        EXPECT_EQ(result.error(), CommandError::internal(c.error));
        EXPECT_EQ(reply, oauth_page_reply(kOAuthFailurePage));
      }
    }
  }
}

TEST(OAuthReceivers, IdleConnectionsCannotKeepTheBrowserOut) {
  for (const auto& r : receivers()) {
    SCOPED_TRACE(r.provider);
    Waiting waiting(r);
    std::vector<int> idle;
    // Eight more than the limit on pending connections, so the receiver has to drop some of them
    // to let the real request in.
    for (std::size_t i = 0; i < kMaxPendingConnections + 8; ++i) idle.push_back(test::connect_loopback(waiting.port()));
    int partial = test::connect_loopback(waiting.port());
    test::send_all(partial, "GET " + r.path + "?code=x");  // never finishes its line
    EXPECT_EQ(waiting.exchange(get(r.path + "?code=c&state=" + std::string(kReceiverState))),
              oauth_page_reply(kOAuthSuccessPage));
    EXPECT_TRUE(waiting.result().has_value());
    // The sockets stay open until the result is in; closing them earlier would free the places
    // this test means to keep occupied.
    for (int fd : idle) ::close(fd);
    ::close(partial);
  }
}

TEST(OAuthReceivers, NoRedirectWithinTheLimit) {
  for (const auto& r : receivers()) {
    Waiting waiting(r, std::chrono::milliseconds(300));
    // A stray request is answered within the limit but does not count as the redirect, so the wait
    // still ends by timeout.
    EXPECT_EQ(waiting.exchange(get("/favicon.ico")), oauth_not_found_reply());
    auto result = waiting.result();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CommandError::internal("Timed out waiting for " + r.provider + " OAuth callback"));
  }
}

}  // namespace
}  // namespace vm::desktop
