// The loopback end shared by the sign-ins: the request lines of the listener's connections,
// the query helpers and the PKCE values.
#include "sign_in/oauth_loopback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "doubles/common/oauth_grants.h"
#include "sign_in/oauth_pkce.h"
#include "support/loopback/loopback_client.h"

namespace vm::desktop {
namespace {

using test::connect_loopback;

// Connections that give the wait nothing usable are passed over, side by side with the rest.
TEST(OAuthLoopback, SilentBrokenAndSlowConnectionsArePassedOver) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  std::uint16_t port = listener->local_port().value();
  RequestLines lines(std::move(*listener), std::chrono::seconds(20), std::chrono::milliseconds(300));
  auto first = std::async(std::launch::async, [&] { return lines.next(); });
  int closed = connect_loopback(port);  // a pre-connection that gives up without a word
  ::close(closed);
  int silent = connect_loopback(port);  // one that stays open and silent
  int slow = connect_loopback(port);    // one that never finishes its line
  test::send_all(slow, "GET /callback?co");
  int garbled = connect_loopback(port);
  test::send_all(garbled, "\xff\xfe /x HTTP/1.1\r\n");
  // The slow ones are closed once their time is up, while the wait goes on.
  char c;
  for (int fd : {silent, slow, garbled}) EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  int real = connect_loopback(port);
  std::string line = "GET /callback?code=a HTTP/1.1\r\n";
  ASSERT_TRUE(test::send_all(real, line));
  auto got = first.get();
  ASSERT_TRUE(got.has_value()) << got.error().system_text;
  EXPECT_EQ(got->request_line, line);

  // And the next connection's line comes after it; bytes before a close count as a line.
  int second = connect_loopback(port);
  test::send_all(second, "GET");
  ::shutdown(second, SHUT_WR);
  auto next = lines.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->request_line, "GET");
  for (int fd : {silent, slow, garbled, real, second}) ::close(fd);
}

TEST(OAuthLoopback, IdleConnectionsCannotFillTheListener) {
  auto listener = LoopbackListener::bind();
  std::uint16_t port = listener->local_port().value();
  RequestLines lines(std::move(*listener), std::chrono::seconds(20));
  auto got = std::async(std::launch::async, [&] { return lines.next(); });
  std::vector<int> idle;
  for (std::size_t i = 0; i < kMaxPendingConnections + 8; ++i) idle.push_back(connect_loopback(port));
  int real = connect_loopback(port);
  ASSERT_TRUE(test::send_all(real, "GET /callback HTTP/1.1\r\n"));
  auto request = got.get();
  ASSERT_TRUE(request.has_value()) << request.error().system_text;
  EXPECT_EQ(request->request_line, "GET /callback HTTP/1.1\r\n");
  // The oldest idle ones made room.
  char c;
  EXPECT_EQ(::recv(idle.front(), &c, 1, 0), 0);
  for (int fd : idle) ::close(fd);
  ::close(real);
}

TEST(OAuthLoopback, TheWaitEndsAtItsLimitAndClosesTheListener) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  std::uint16_t port = listener->local_port().value();
  {
    RequestLines lines(std::move(*listener), std::chrono::milliseconds(300));
    auto none = lines.next();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, LoopbackWaitError::Kind::TimedOut);
  }
  EXPECT_EQ(connect_loopback(port), -1);
}

TEST(OAuthLoopback, QueryValuesAreFormDecodedAndEncoded) {
  struct Decode {
    std::string in, out;
  };
  for (const auto& c : std::vector<Decode>{{"4%2F0Ab+c", "4/0Ab c"},
                                           {"a=b==", "a=b=="},
                                           {"%zz%4", "%zz%4"},
                                           {"%C3%A9", "\u00e9"},
                                           {"%FF", "\ufffd"},
                                           {"", ""}})
    EXPECT_EQ(decode_query_value(c.in), c.out) << c.in;
  EXPECT_EQ(encode_query_value("http://localhost:5/callback"), "http%3A%2F%2Flocalhost%3A5%2Fcallback");
  EXPECT_EQ(encode_query_value("a b~*-._\u00e9"), "a+b%7E*-._%C3%A9");

  EXPECT_EQ(query_pairs("/favicon.ico"), std::nullopt);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(query_pairs("/cb?"), Pairs{});
  EXPECT_EQ(query_pairs("/cb?a=1&flag&b=x=y&&c=?d=2"), (Pairs{{"a", "1"}, {"b", "x=y"}, {"c", ""}}));
  EXPECT_EQ(request_target("GET /x?y HTTP/1.1\r\n"), "/x?y");
  EXPECT_EQ(request_target("GET\r\n"), std::nullopt);
  EXPECT_EQ(request_target("\r\n"), std::nullopt);
}

TEST(OAuthLoopback, ReplyPagesAreExact) {
  EXPECT_EQ(kOAuthSuccessPage.size(), 114u);
  EXPECT_EQ(kOAuthFailurePage.size(), 96u);
  EXPECT_EQ(oauth_page_reply(kOAuthFailurePage),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 96\r\nConnection: close\r\n\r\n"
            "<html><body><h2>Authorization failed</h2><p>Return to Vaultmere and try again.</p></body></html>");
}

TEST(OAuthPkce, ValuesHaveTheirLengthsAlphabetAndTransform) {
  auto alphabet = [](std::string_view s) {
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string_view::npos;
  };
  auto a = make_pkce_values();
  auto b = make_pkce_values();
  EXPECT_EQ(a.code_verifier.size(), 86u);
  EXPECT_EQ(a.code_challenge.size(), 43u);
  EXPECT_EQ(a.state.size(), 43u);
  for (std::string_view s : {a.code_verifier.view(), std::string_view(a.code_challenge), std::string_view(a.state)})
    EXPECT_TRUE(alphabet(s)) << s;
  EXPECT_EQ(a.code_challenge, test::s256_challenge(a.code_verifier.view()));
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.code_verifier.view(), b.code_verifier.view());
}

}  // namespace
}  // namespace vm::desktop
