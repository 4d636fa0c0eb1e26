// The pieces every browser sign-in shares: PKCE values, form-urlencoded query values, and
// the one-shot loopback receiver over real sockets.
#include <gtest/gtest.h>

#include <future>

#include "oauth_loopback.h"
#include "oauth_pkce.h"
#include "oauth_query.h"
#include "support/loopback_client.h"

namespace vm::desktop {
namespace {

// An empty string passes too, so callers check the length separately. The padding sign "=" is not
// in the set.
bool base64url_text(std::string_view s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string_view::npos;
}

TEST(OAuthPkce, LengthsAlphabetAndTheS256Transform) {
  auto verifier = make_code_verifier();
  // 64 bytes are 512 bits, and at 6 bits a character without padding that makes 86 characters. The
  // state's 43 follow in the same way from 32 bytes.
  EXPECT_EQ(verifier.size(), 86u);
  EXPECT_TRUE(base64url_text(verifier.view()));
  std::string state = make_oauth_state();
  EXPECT_EQ(state.size(), 43u);
  EXPECT_TRUE(base64url_text(state));
  EXPECT_NE(make_oauth_state(), state);
  EXPECT_NE(make_code_verifier().view(), verifier.view());
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuthQuery, FormEncodingBothWays) {
  // Form rules differ from plain percent-encoding: a space becomes "+", and "~" is escaped while
  // "*" stays.
  EXPECT_EQ(encode_query_value("http://localhost:5/a b~*-._"), "http%3A%2F%2Flocalhost%3A5%2Fa+b%7E*-._");
  EXPECT_EQ(encode_query_value("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_form({{"a b", "c&d"}, {"e", ""}}), "a+b=c%26d&e=");
  EXPECT_EQ(decode_query_value("a+b%2Fc%3d=d"), "a b/c==d");
  // Broken escapes, with wrong digits or cut short, stay as they were written.
  EXPECT_EQ(decode_query_value("%zz%4"), "%zz%4");
  // A lone FF byte is not valid UTF-8 and comes out as the replacement character U+FFFD.
  EXPECT_EQ(decode_query_value("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_query_value(""), "");
}


TEST(OAuthLoopback, ServesOneConnectionLineByLine) {
  // Port 0 lets the system choose a free port, which is then asked for.
  auto listener = LoopbackListener::bind(0);
  ASSERT_TRUE(listener.has_value());
  std::uint16_t port = listener->local_port().value();
  EXPECT_GT(port, 0);
  // The receiver needs a thread of its own, because the client below waits for the reply on this
  // one.
  auto served = std::async(std::launch::async, [&] {
    auto connection = listener->accept_one(std::chrono::seconds(10));
    EXPECT_TRUE(connection.has_value());
    EXPECT_TRUE(connection->set_read_timeout(std::chrono::seconds(5)).has_value());
    auto line = connection->read_line();
    EXPECT_TRUE(connection->write_all(html_page_reply("<p>ok</p>")).has_value());
    connection->shutdown();
    return line.value_or("?");
  });
  std::string reply = test::exchange_with_loopback(port, std::string(9000, 'x') + "\r\nHost: a\r\n\r\n");
  // The long line comes back whole with its line end, and the Host header after it is not part of
  // it.
  EXPECT_EQ(served.get(), std::string(9000, 'x') + "\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\nConnection: close\r\n\r\n<p>ok</p>");

  // A busy port cannot be bound again.
  auto second = LoopbackListener::bind(port);
  // The first listener is still in scope and holds the port.
  EXPECT_FALSE(second.has_value());
}

TEST(OAuthLoopback, WaitEndsAfterItsLimit) {
  auto listener = LoopbackListener::bind(0).value();
  auto start = std::chrono::steady_clock::now();
  auto none = listener.accept_one(std::chrono::milliseconds(250));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, LoopbackWaitError::Kind::TimedOut);
  // Just the lower bound is checked, since a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace vm::desktop
