// The base server's raw bodies and targeted faults, and the readers the doubles parse
// requests with.
#include "doubles/common/loopback_http_server.h"

#include <poll.h>

#include <chrono>

#include "checks_support.h"

namespace vm::test {
namespace {

using checks::send;

TEST(LoopbackBase, FormAndMultipartBodiesReachHandlerAndLogAsSent) {
  LoopbackHttpServer s;
  std::string seen_type, seen_body;
  // The handler writes into the test's own strings. They are read only after send() has returned
  // the reply, so they hold what the handler saw for that case.
  s.route("POST", "/in", [&](const httplib::Request& req, httplib::Response& res) {
    seen_type = req.get_header_value("Content-Type");
    seen_body = req.body;
    // The reply is the count of parsed parameters. The URL carries just q=1, so "1" is right,
    // while a form body merged into them would add a and b and give "3".
    res.set_content(std::to_string(req.params.size()), "text/plain");
  });
  s.start();
  struct Case {
    std::string content_type;
    std::string body;
  };
  // The first body is over 20000 bytes long and holds "%2B", so both truncation and early decoding
  // would show up in the comparison of raw bodies.
  std::vector<Case> cases = {
      {"application/x-www-form-urlencoded", "a=" + std::string(20000, 'x') + "&b=%2B"},
      {"multipart/form-data; boundary=zz",
       "--zz\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n--zz--\r\n"},
  };
  for (const auto& c : cases) {
    auto r = send({.method = "POST",
                   .url = s.base_url() + "/in?q=1",
                   .headers = {{"Content-Type", c.content_type}},
                   .body = c.body});
    EXPECT_EQ(r.status, 200) << c.content_type;
    EXPECT_EQ(r.body, "1") << "form fields must not be merged into the query parameters";
    EXPECT_EQ(seen_type, c.content_type);
    EXPECT_EQ(seen_body, c.body);
    // Each request finishes before the next is sent, so the newest log entry belongs to this case.
    auto logged = s.requests().back();
    EXPECT_EQ(logged.body, c.body);
    EXPECT_EQ(logged.header("content-type"), c.content_type);
    EXPECT_EQ(logged.header("X-Loopback-Original-Content-Type"), std::nullopt);
  }
}

TEST(LoopbackBase, FaultWithPredicateAndSkipHitsOnlyTheChosenRequest) {
  LoopbackHttpServer s;
  s.route("GET", "/list", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.start();
  // The second request carrying page=… fails; requests without it never see the fault.
  s.add_fault("GET", "/list", {.status = 503, .after = 1, .when = [](const LoggedRequest& r) {
                                 return r.target.find("page=") != std::string::npos;
                               }});
  // The skip counts only requests that satisfy the predicate. page=1 is the first match and
  // passes, the plain /list after it does not count, page=2 is the second match and gets 503, and
  // page=3 gets 200 because the fault has been used up.
  std::vector<std::pair<std::string, long>> steps = {
      {"/list", 200}, {"/list?page=1", 200}, {"/list", 200}, {"/list?page=2", 503}, {"/list?page=3", 200}};
  for (const auto& [target, status] : steps) EXPECT_EQ(send({.url = s.base_url() + target}).status, status) << target;
}

TEST(LoopbackBase, StalledBodyTripsALowSpeedLimit) {
  LoopbackHttpServer s;
  s.route("GET", "/blob", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.start();
  s.add_fault("GET", "/blob",
              {.kind = Fault::Kind::Stall, .body = std::string(2000, 'b'), .delay = std::chrono::seconds(3)});
  // The client gives up when the transfer stays below 1000 bytes per second for 1 s. The stall
  // lasts 3 s, so the limit is reached well before the server would go on.
  auto client = http::HttpClient::create({.low_speed_bytes = 1000, .low_speed_time = std::chrono::seconds(1)}).value();
  auto r = client->send({.url = s.base_url() + "/blob"});
  // This has to be an ASSERT, since error() on the next line may only be read when there is no
  // value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::TransportErrorKind::Timeout) << r.error().message;
}

TEST(LoopbackBase, FormReaderDecodesStrictly) {
  // Traced by pair: "+" becomes a space, hex digits count in either case, the empty piece between
  // "&&" is dropped, a name without "=" gets an empty value, and only the first "=" splits, so d
  // keeps "x=y".
  auto pairs = parse_form("a=1+2&b=%2F%3d&&c&d=x=y");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (FormPairs{{"a", "1 2"}, {"b", "/="}, {"c", ""}, {"d", "x=y"}}));
  // In turn: an escape with no digits, with one digit, with digits that are not hex, and a bad
  // escape in the name instead of the value.
  for (const char* bad : {"a=%", "a=%2", "a=%zz", "%g1=b"}) EXPECT_FALSE(parse_form(bad)) << bad;
  EXPECT_EQ(repeated_name(*parse_form("a=1&b=2&a=3")), "a");
  // With false as second argument a plus stays a plus, while %20 is still decoded. parse_form, by
  // contrast, turns a plus into a space.
  EXPECT_EQ(percent_decode("a+b%20", false), "a+b ");
}

TEST(LoopbackBase, MultipartReaderSplitsPartsAndRefusesBrokenBodies) {
  std::string ct = "multipart/related; boundary=\"b 1\"";
  // Preamble and epilogue lie outside the delimiters and must not become parts. The second part's
  // content itself begins with CRLF, which must survive after the blank line that ends its
  // headers. The third has neither headers nor content, yet still counts as a part.
  std::string body =
      "preamble\r\n--b 1\r\nContent-Type: application/json\r\n\r\n{\"a\":1}\r\n--b 1\r\n"
      "content-type: application/octet-stream\r\n\r\n\r\nbin\r\n--b 1\r\n\r\n\r\n--b 1--\r\nepilogue";
  auto parts = parse_multipart(ct, body);
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].body, "{\"a\":1}");
  EXPECT_EQ((*parts)[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ((*parts)[1].body, "\r\nbin");
  EXPECT_EQ((*parts)[2].body, "");

  // Each entry has a single defect, so a reader that stops checking for it fails on exactly that
  // entry, and the body printed with the failure shows which.
  std::vector<std::pair<std::string, std::string>> broken = {
      {"multipart/related", "--x\r\n\r\na\r\n--x--"},                         // no boundary
      {"multipart/related; boundary=x", "--x\r\n\r\na\r\n"},                  // never closed
      {"multipart/related; boundary=x", "--x\r\nNoColon\r\n\r\na\r\n--x--"},  // bad header
      {"multipart/related; boundary=x", "--x\n\na\n--x--"},                   // bare LF
  };
  for (const auto& [type, b] : broken) EXPECT_FALSE(parse_multipart(type, b)) << b;
}

// A raw connection to the server, read as it arrives.
class RawConnection {
 public:
  // Owns the socket until destruction. A constructor cannot return a failed connect, so the result
  // is kept for connected(), which a test asserts before it sends anything.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // The text must go out in a single call, so a short write counts as a failure. MSG_NOSIGNAL
  // turns writing to a closed connection into an error result instead of a SIGPIPE that would end
  // the whole test process. ASSERT_EQ leaves only this method, so the calling test runs on.
  void send(std::string_view text) const {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // What one read returns once the socket is readable; empty at the end or after 5 s.
  std::string read_once() const {
    pollfd p{fd_, POLLIN, 0};
    // Both a timeout (0) and a poll error (-1) end here as an empty string.
    if (::poll(&p, 1, 5000) != 1) return {};
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Reads until `count` replies with the body "ok" have come, or the connection ends.
  std::string read_replies(std::size_t count) const {
    std::string all;
    // Counts afresh over everything received so far, so a marker split between two reads, such as
    // "\r\n\r" and then "\nok", is still found once the second piece is appended.
    auto replies = [&] {
      std::size_t n = 0;
      for (auto at = all.find("\r\n\r\nok"); at != std::string::npos; at = all.find("\r\n\r\nok", at + 1)) ++n;
      return n;
    };
    while (replies() < count) {
      std::string more = read_once();
      // An empty read ends the loop, so a missing reply costs one wait of at most 5 s and the
      // caller gets whatever came before it.
      if (more.empty()) break;
      all += more;
    }
    return all;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(LoopbackBase, KeptAliveConnectionServesRequestsAsTheyComeAndClosesWhenTheServerStops) {
  LoopbackHttpServer s;
  // Longer than the test: a stop that waited for idle connections to time out would show.
  s.server().set_keep_alive_timeout(30);
  s.route("POST", "/echo",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.start();
  // Content-Length is exactly the size of "abc", so when two copies are joined the second request
  // starts at the very next byte.
  const std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  RawConnection c(s.port());
  ASSERT_TRUE(c.connected());

  struct Case {
    const char* what;
    std::string sent;
    std::size_t replies;
  };
  // The cases share one connection and run in order, so each also proves that the one before left
  // the connection usable.
  const std::vector<Case> cases = {
      {"one request", request, 1},
      {"after an idle pause", request, 1},
      // Bytes of the next request read with this one are kept for it.
      {"two requests in one write", request + request, 2},
  };
  for (const auto& k : cases) {
    if (std::string_view(k.what) == "after an idle pause") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send(k.sent);
    std::string got = c.read_replies(k.replies);
    std::size_t n = 0;
    // read_replies() stops by counting bodies, while this loop counts status lines. A reply with
    // another status would therefore make n too small even if its body were "ok".
    for (auto at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1)) ++n;
    EXPECT_EQ(n, k.replies) << k.what << ": " << got;
  }

  // A reply's head and its body come in one piece, not as two wake-ups of the client.
  c.send(request);
  // read_once() does a single recv, so a body written separately and arriving later would be
  // missing from the end of this text.
  std::string first = c.read_once();
  EXPECT_TRUE(first.ends_with("\r\n\r\nok")) << first;

  auto began = std::chrono::steady_clock::now();
  // The client's end is still open here, so the server has an idle kept-alive connection at the
  // moment it is told to stop.
  s.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30))
      << "the stop waited for the idle connection";
  EXPECT_EQ(c.read_once(), "") << "the idle connection is closed";
}

TEST(LoopbackBase, ContinueGoesOutBeforeTheServerWaitsForTheBody) {
  LoopbackHttpServer s;
  std::string seen;
  s.route("PUT", "/blob", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.body;
    res.set_content("ok", "text/plain");
  });
  s.start();
  RawConnection c(s.port());
  ASSERT_TRUE(c.connected());
  // Only the head is sent. A server that waited for the 4 bytes first would leave read_once() to
  // run into its 5 s limit and return an empty string.
  c.send("PUT /blob HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_TRUE(c.read_once().starts_with("HTTP/1.1 100 Continue")) << "the client would wait for it";
  c.send("data");
  EXPECT_NE(c.read_replies(1).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(seen, "data");
}

TEST(LoopbackBase, PkceTransformMatchesAnIndependentReference) {
  // Values computed with Python's hashlib and base64.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mJ92K9TWXqt5RkhJsNYmE83N04GnyM"),
            "nBgIHOg8EBUq9oFMS0mjkj1flU_bngBX16BLxIr35h0");
  // 87 characters covering letters in both cases, digits and the four marks "-._~", so one
  // verifier exercises the whole permitted alphabet.
  std::string verifier = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~abcdefghijklmnopqrstu";
  EXPECT_EQ(s256_challenge(verifier), "pZhnteZoXEwpfx5wcAzPBo7AvPCZgPXvVHIzAx70tpA");
  EXPECT_TRUE(valid_pkce_text(verifier));
  // The lengths 42 and 129 lie just outside the permitted 43 to 128. The last check has a length
  // of 43, so only the "+" can be the reason for refusal.
  EXPECT_FALSE(valid_pkce_text(std::string(42, 'a')));
  EXPECT_FALSE(valid_pkce_text(std::string(129, 'a')));
  EXPECT_FALSE(valid_pkce_text(std::string(42, 'a') + "+"));
}

TEST(LoopbackBase, UrlReaderTakesAddressesApart) {
  // Scheme and host come out in lower case, the port as a number, and the fragment is dropped.
  auto u = parse_http_url("HTTP://LocalHost:8765/cb?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 8765);
  EXPECT_EQ(u->path_and_query, "/cb?x=1");
  // An address with a query but no path gets "/" put in front of the query, so path_and_query can
  // go into a request line as it is.
  EXPECT_EQ(parse_http_url("http://127.0.0.1?a")->path_and_query, "/?a");
  // In turn: another scheme, no host, user information, a port above 65535, a port that is not a
  // number, and an address without "//".
  for (const char* bad : {"ftp://h/", "http://", "http://u@h/", "http://h:99999/", "http://h:/x", "mailto:a@b"})
    EXPECT_FALSE(parse_http_url(bad)) << bad;
}

}  // namespace
}  // namespace vm::test
