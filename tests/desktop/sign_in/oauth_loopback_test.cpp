// The loopback end shared by the sign-ins: the request lines of the listener's connections,
// the query helpers and the PKCE values.
#include "sign_in/oauth_loopback.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "doubles/common/oauth_grants.h"
#include "sign_in/oauth_pkce.h"
#include "support/loopback/loopback_client.h"

namespace vm::desktop {
namespace {

using test::connect_loopback;
using test::connect_loopback_ipv6;
using test::listen_loopback;

// The browser may reach "localhost" on either address: whichever it takes, the listener has it.
TEST(OAuthLoopback, BothLoopbackAddressesAreHeldOnOnePort) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  std::uint16_t port = listener->local_port().value();
  EXPECT_GE(listener->fds()[1], 0) << "this machine has ::1";
  EXPECT_EQ(listen_loopback(AF_INET, port), -1);
  EXPECT_EQ(listen_loopback(AF_INET6, port), -1) << "another program could take [::1]:" << port;

  RequestLines lines(std::move(*listener), std::chrono::seconds(20));
  for (auto connect : {connect_loopback_ipv6, connect_loopback}) {
    int fd = connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::send_all(fd, "GET /callback?code=c HTTP/1.1\r\n"));
    auto got = lines.next();
    ASSERT_TRUE(got.has_value()) << got.error().system_text;
    EXPECT_EQ(got->request_line, "GET /callback?code=c HTTP/1.1\r\n");
    ::close(fd);
  }
}

// A port that another program holds on one of the two addresses is not taken for the other.
TEST(OAuthLoopback, APortTakenOnEitherAddressIsNotUsed) {
  for (int family : {AF_INET, AF_INET6}) {
    std::uint16_t port = LoopbackListener::bind().value().local_port().value();  // free once dropped
    int other = listen_loopback(family, port);
    ASSERT_GE(other, 0);
    auto refused = LoopbackListener::bind(port);
    ASSERT_FALSE(refused.has_value()) << family;
    EXPECT_EQ(refused.error(), std::errc::address_in_use);
    ::close(other);
  }

  // A port the system offers on 127.0.0.1 that is held on ::1 is passed over: hold ::1 on
  // a share of the ports the system hands out, and no listener lands on one of them.
  std::uint16_t low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::set<std::uint16_t> held;
  std::vector<int> holders;
  for (unsigned p = low; p <= high && holders.size() < 1500; p += 9)
    if (int fd = listen_loopback(AF_INET6, static_cast<std::uint16_t>(p)); fd >= 0) {
      holders.push_back(fd);
      held.insert(static_cast<std::uint16_t>(p));
    }
  for (int i = 0; i < 300; ++i) {
    auto listener = LoopbackListener::bind();
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    std::uint16_t port = listener->local_port().value();
    ASSERT_FALSE(held.contains(port)) << port << " is held by another program on ::1";
    ASSERT_GE(listener->fds()[1], 0);
  }
  for (int fd : holders) ::close(fd);
}

// Where the machine has no ::1, the listener holds 127.0.0.1 alone. Shown in a network
// namespace of a child process whose loopback interface comes up without IPv6.
TEST(OAuthLoopback, WithoutIpv6LoopbackTheListenerHoldsIpv4Alone) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6",
                             "/proc/sys/net/ipv6/conf/lo/disable_ipv6"}) {
      int fd = ::open(path, O_WRONLY);
      if (fd >= 0 && ::write(fd, "1", 1) != 1) ::_exit(10);
      if (fd >= 0) ::close(fd);
    }
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) ::_exit(11);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(12);
    if (listen_loopback(AF_INET6, 0) >= 0) ::_exit(13);  // ::1 must really be missing
    auto listener = LoopbackListener::bind();
    if (!listener) ::_exit(20);
    if (listener->fds()[1] != -1) ::_exit(21);
    int fd = connect_loopback(listener->local_port().value());
    ::_exit(fd >= 0 ? 0 : 22);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed in the child";
}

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
