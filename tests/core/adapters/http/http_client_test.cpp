#include "adapters/http/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "adapters/http/url.h"
#include "doubles/common/flood_reply.h"
#include "doubles/common/loopback_http_server.h"

namespace vm::http {
namespace {

// Runs an httplib server on its own thread for as long as the object lives. It listens from
// construction on, so a test adds its routes before it sends the first request. Locals that
// handlers capture by reference are declared after it in most tests, so they are to be used only
// by requests that finish within the test.
class LoopbackServer {
 public:
  LoopbackServer() {
    // 64 MiB, well above the 3 MiB bodies sent below.
    server_.set_payload_max_length(64u << 20);
    // Binding here, before the thread starts, makes the port known to url() at once. The system
    // picks a free one, so tests running side by side do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The wait that follows keeps a test's first request, or an early stop(), from coming before
    // the server runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return, which join() waits for. The order matters: joining
  // first would wait forever, and destroying a thread that was not joined ends the process.
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Each call makes a new client with no connections from an earlier one. If create() gives none,
// value() throws and the test fails there.
std::shared_ptr<HttpClient> client(ClientOptions o = {}) { return HttpClient::create(std::move(o)).value(); }

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsReply) {
  LoopbackServer s;
  // "unset" tells a header that never came from one that came empty.
  std::string seen_auth, seen_body, seen_expect = "unset", seen_type = "unset";
  s.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_auth = req.get_header_value("Authorization");
    seen_body = req.body;
    if (req.has_header("Expect")) seen_expect = req.get_header_value("Expect");
    if (req.has_header("Content-Type")) seen_type = req.get_header_value("Content-Type");
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  std::string big(3u << 20, 'x');  // large enough that libcurl would ask for 100-continue
  Request req{.method = "POST", .url = s.url("/echo"), .headers = {{"Authorization", "Bearer t"}}, .body = big};
  auto r = client()->send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  // The server sent "X-Reply": the lookup must ignore case in both directions.
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_EQ(r->header("X-REPLY"), "yes");
  EXPECT_EQ(seen_auth, "Bearer t");
  EXPECT_EQ(seen_body.size(), big.size());
  EXPECT_EQ(seen_expect, "unset");
  // The request names no type, and libcurl by itself would label a POST body as a form.
  EXPECT_EQ(seen_type, "unset");
}

// Headers given beside a request (a caller's token) go with it after its own, and count as
// its own: a Content-Type among them labels the body. No body of any size waits for
// "100 Continue", on either side of the size from which libcurl would ask for it.
TEST(HttpClient, SendsTheHeadersGivenBesideTheRequest) {
  LoopbackServer s;
  struct Seen {
    std::string auth, extra, type = "unset", expect = "unset";
    std::size_t body = 0;
  } seen;
  s.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    // Starts every request from the defaults, so a header seen in an earlier row cannot pass for
    // one of this row.
    seen = Seen{};
    seen.auth = req.get_header_value("Authorization");
    seen.extra = req.get_header_value("X-Own");
    if (req.has_header("Content-Type")) seen.type = req.get_header_value("Content-Type");
    if (req.has_header("Expect")) seen.expect = req.get_header_value("Expect");
    seen.body = req.body.size();
    res.set_content("ok", "text/plain");
  });
  struct Case {
    std::size_t body;
    std::vector<Header> more;
    std::string type;
  };
  // The rows without a Content-Type come after one that has it, so a type left over from the row
  // before would show. 1u << 20 is 1048576 bytes and the row after it has one byte more.
  const std::vector<Case> cases = {
      {10, {{"Authorization", "Bearer beside"}}, "unset"},
      {10, {{"Authorization", "Bearer beside"}, {"Content-Type", "application/json"}}, "application/json"},
      {1u << 20, {{"Authorization", "Bearer beside"}}, "unset"},
      {(1u << 20) + 1, {{"Authorization", "Bearer beside"}}, "unset"},
      {3u << 20, {{"Authorization", "Bearer beside"}, {"Content-Type", "text/plain"}}, "text/plain"},
  };
  // One client for all rows, so headers given beside one request could leak into the next if they
  // were kept.
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    Request req{
        .method = "POST", .url = s.url("/echo"), .headers = {{"X-Own", "first"}}, .body = std::string(k.body, 'b')};
    auto r = c->send(req, k.more);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(seen.auth, "Bearer beside");
    EXPECT_EQ(seen.extra, "first");
    EXPECT_EQ(seen.type, k.type);
    EXPECT_EQ(seen.expect, "unset");
    EXPECT_EQ(seen.body, k.body);
  }
}

// Header lines are joined for libcurl on the stack up to a size and in a block of their own
// beyond it: values on both sides of that size and a body's type given apart all reach the
// server as they were given, each once.
TEST(HttpClient, HeaderLinesOfEverySizeArriveAsGiven) {
  LoopbackServer s;
  std::vector<std::string> longs, types;
  s.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    longs.clear();
    types.clear();
    // httplib keeps repeated headers as separate entries, so a line sent twice gives two elements
    // here and fails the comparison with a single one.
    for (const auto& [name, value] : req.headers) {
      if (name == "X-Long") longs.push_back(value);
      if (name == "Content-Type") types.push_back(value);
    }
    res.set_content("ok", "text/plain");
  });
  // "X-Long: " and a value of 1015 to 1017 bytes fill a line of 1023 to 1025.
  const std::size_t sizes[] = {1, 1014, 1015, 1016, 1017, 5000};
  auto c = client();
  for (std::size_t size : sizes) {
    // The empty view stands for a request without a type, for which no Content-Type may arrive.
    for (std::string_view type : {std::string_view(), std::string_view("application/json")}) {
      SCOPED_TRACE(testing::Message() << size << " " << type);
      std::string value;
      // Gives visible characters from '!' to '~' and no spaces, so nothing can be trimmed on the
      // way. The steps of 7 run through all 94 characters before repeating, which makes a lost or
      // shifted piece visible, and adding the size gives the sizes different starts: size 1 begins
      // with '"', size 1014 with 'k' (1014 % 94 = 74).
      for (std::size_t i = 0; i < size; ++i) value.push_back(static_cast<char>('!' + (i * 7 + size) % 94));
      Request req{
          .method = "POST", .url = s.url("/echo"), .headers = {{"X-Long", value}}, .content_type = type, .body = "{}"};
      // The lines come from three places at once: the request's own headers, its content_type and
      // the headers given beside it.
      auto r = c->send(req, std::vector<Header>{{"Authorization", "Bearer t"}});
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(longs, std::vector<std::string>{value});
      EXPECT_EQ(types, type.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(type)});
    }
  }
}

TEST(HttpClient, ErrorStatusesAreRepliesNotTransportErrors) {
  LoopbackServer s;
  s.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  auto r = client()->send({.url = s.url("/missing")});
  // A 404 is a complete reply, so the result holds a value; only ok() tells that the status is not
  // a success.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->body, "nope");
}

TEST(HttpClient, RefusesPlainHttpBeyondLoopback) {
  // The third host merely begins like a loopback address, and the last URL is on loopback but has
  // another scheme. All four must fail as invalid requests, not as failed connections.
  for (const char* url :
       {"http://example.com/x", "http://10.0.0.1/x", "http://127.0.0.1.evil.com/x", "ftp://127.0.0.1/x"}) {
    auto r = client()->send({.url = url});
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, TransportErrorKind::InvalidRequest) << url;
  }
  EXPECT_TRUE(is_loopback_url("http://localhost:8080/a"));
  EXPECT_TRUE(is_loopback_url("http://127.0.0.1/a"));
  EXPECT_TRUE(is_loopback_url("http://[::1]:1/a"));
  EXPECT_FALSE(is_loopback_url("http://127.0.0.1.nip.io/a"));
}

// One thread's requests in turn, each let through or refused on its own URL, whatever went
// before it: a destination let through once does not let through others that start alike.
TEST(HttpClient, EachRequestsDestinationIsCheckedOnItsOwn) {
  LoopbackServer s;
  s.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Because it ends in the port, what is appended can change the host: with "@example.com" the
  // loopback part becomes user information and example.com the host.
  const std::string base = s.url("");  // "http://127.0.0.1:PORT"
  struct Case {
    std::string url;
    bool sent;
  };
  // Allowed URLs stand before, between and after refused ones, so a decision remembered from the
  // previous request would show in either direction. A space or a line break would alter the
  // request line or add a header, so those URLs are refused even though their host is loopback.
  const std::vector<Case> cases = {
      {base + "/ok", true},
      {base + "@example.com/ok", false},
      {base + ".evil.com/ok", false},
      {"http://example.com/ok", false},
      {base + "/ok", true},
      {base + "/o k", false},
      {base + "/ok\r\nX-Injected: 1", false},
      {"HTTP://example.com/ok", false},
      {base + "/ok?x=1", true},
  };
  auto c = client();
  for (const auto& [url, sent] : cases) {
    auto r = c->send({.url = url});
    if (sent) {
      ASSERT_TRUE(r.has_value()) << url << ": " << r.error().message;
      EXPECT_EQ(r->body, "ok") << url;
    } else {
      ASSERT_FALSE(r.has_value()) << url;
      // InvalidRequest rather than a connection error shows that the URL itself was refused.
      EXPECT_EQ(r.error().kind, TransportErrorKind::InvalidRequest) << url;
    }
  }
}

TEST(HttpClient, TransportFailuresAreClassified) {
  int port;
  {
    LoopbackServer s;  // bound then closed: nothing listens on the port afterwards
    port = std::stoi(s.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  auto refused = client()->send({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TransportErrorKind::Connect);

  LoopbackServer s;
  s.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Four times the client's limit of 200 ms, so a slow machine does not blur the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    res.set_content("late", "text/plain");
  });
  s.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'b'), "text/plain");
  });
  auto slow = client({.total_timeout = std::chrono::milliseconds(200)})->send({.url = s.url("/slow")});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().is_timeout());

  // This limit belongs to the client: 4096 bytes against 1000. The next test sets it on a request.
  auto big = client({.max_response_bytes = 1000})->send({.url = s.url("/big")});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, TransportErrorKind::TooLarge);
}

// A request's own limit: a declared length above it is refused before the body is read, a
// body without one while it arrives; the server sees the client stop early either way.
TEST(HttpClient, AReplyAboveItsRequestsLimitIsRefusedEarly) {
  // 1048576 bytes, the number the error message below must name.
  constexpr std::size_t kLimit = 1u << 20;
  struct Case {
    std::string name;
    std::string method;
    test::Flood flood;
    bool refused;
  };
  // A HEAD reply declares the length of a body that never follows, so its 256 MiB must not count
  // against the limit. The rows at exactly the limit show that it is inclusive.
  std::vector<Case> cases = {
      {"declared, at the limit", "GET", {.bytes = kLimit}, false},
      {"declared, one byte more", "GET", {.bytes = kLimit + 1}, true},
      {"declared, far more", "GET", {.bytes = 256u << 20}, true},
      {"chunked, at the limit", "GET", {.bytes = kLimit, .declared = false}, false},
      {"chunked, far more", "GET", {.bytes = 256u << 20, .declared = false}, true},
      {"a HEAD declaring far more", "HEAD", {.bytes = 256u << 20}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer s;
    // httplib answers HEAD through the GET routes, so this one handler serves both methods.
    s.server().Get("/object", [&](const httplib::Request&, httplib::Response& res) {
      test::serve_flood(res, c.flood, "application/octet-stream");
    });
    auto r = client()->send({.method = c.method, .url = s.url("/object"), .max_response_bytes = kLimit});
    if (!c.refused) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body.size(), c.method == "HEAD" ? 0 : c.flood.bytes);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TransportErrorKind::TooLarge);
    EXPECT_EQ(r.error().message, "response body exceeds the limit of 1048576 bytes");
    // What the server has sent runs ahead of what the client has read by whatever the socket
    // buffers hold. 32 MiB leaves room for that and is still an eighth of the 256 MiB offered.
    EXPECT_LT(c.flood.sent->load(), 32u << 20) << "the client read on past its limit";
  }
}

TEST(HttpClient, ConnectToKeepsTheUrlAndABrokenBodyNamesTheReplyStatus) {
  LoopbackServer s;
  std::string seen_host, seen_path;
  // Matches any path, so a path changed by the client is recorded instead of ending in a 404.
  s.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen_host = req.get_header_value("Host");
    seen_path = req.target;
    // Declares 1000 bytes, writes 9 and gives up. The client has the status line by then but never
    // gets the other 991 bytes, which is why the error can carry status 200.
    res.set_content_provider(1000, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("only part", 9);
      return false;
    });
  });
  std::string port = s.url("").substr(std::string("http://127.0.0.1:").size());
  ClientOptions o;
  // The form is host:port:new host:new port, and the two empty fields at the front match any host
  // and port. The connection goes to the test server while the URL, and with it the Host header,
  // stays "localhost:9".
  o.connect_to = {"::127.0.0.1:" + port};
  // Without it libcurl would shorten "/a/../b" to "/b" before sending.
  o.path_as_is = true;
  auto r = client(o)->send({.url = "http://localhost:9/a/../b"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportErrorKind::Receive);
  EXPECT_EQ(r.error().reply_status, 200);
  EXPECT_EQ(seen_host, "localhost:9");
  EXPECT_EQ(seen_path, "/a/../b");

  // Counts on nothing listening on port 1. No reply began, so there is no status to report and it
  // stays 0.
  auto refused = client()->send({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reply_status, 0);
}

TEST(HttpClient, SignedPutSignsOnlyHeadersItSends) {
  LoopbackServer s;
  std::string auth, type = "unset", body;
  s.server().Put("/o", [&](const httplib::Request& req, httplib::Response& res) {
    auth = req.get_header_value("Authorization");
    if (req.has_header("Content-Type")) type = req.get_header_value("Content-Type");
    body = req.body;
    res.status = 200;
  });
  // No Content-Type is given on purpose: one added by libcurl would have to appear in the
  // signature too. The body is large enough to show that signing does not cut it short.
  Request req{.method = "PUT",
              .url = s.url("/o"),
              .headers = {{"x-amz-content-sha256", "abc"}},
              .body = std::string(3u << 20, 'p'),
              .aws_sigv4 = "aws:amz:eu-west-1:s3",
              .aws_access_key = SecretString("AK"),
              .aws_secret_key = SecretString("SK")};
  auto r = client()->send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body.size(), 3u << 20);
  EXPECT_EQ(type, "unset");
  // Names are signed in sorted order and the comma ends the list, so this matches only if exactly
  // these three were signed. A content-type, for example, would come before host and break the
  // match.
  EXPECT_NE(auth.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"), std::string::npos) << auth;
}

// A burst of requests at once leaves as many idle connections for the next burst (before,
// the client kept 32 and reconnected for the rest), and they are let go once unused for
// the client's idle lifetime: each holds three descriptors.
TEST(HttpClient, KeepsTheConnectionsOfABurstUntilTheyIdleOut) {
  constexpr int kBurst = 40;
  vm::test::LoopbackHttpServer s;
  // A waiting request holds its worker, so fewer than kBurst would stall the burst. Twice as many
  // are needed because httplib also keeps a worker on an open connection: the first client's 40
  // stay idle while the second opens 40 of its own.
  s.set_worker_threads(2 * kBurst);
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  // Each request of a burst is answered once the whole burst is in, so they need a
  // connection each.
  s.route("GET", "/burst", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    // Computed before arrived is raised: counts 0 to 39 give 40, and 40 to 79 give 80. After the
    // increment the last request of a burst would read 40 and wait for a burst that has not begun.
    const int burst_end = (arrived / kBurst + 1) * kBurst;
    ++arrived;
    all_in.notify_all();
    // Waiting releases the mutex, which lets the others in. After 10 seconds the request is
    // answered anyway, so a missing one fails the connection counts instead of hanging the test.
    all_in.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= burst_end; });
    res.set_content("ok", "text/plain");
  });
  s.route("GET", "/one", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.start();
  auto burst = [&](const std::shared_ptr<HttpClient>& c) {
    // The threads join when the vector goes out of scope, so burst() returns only after every
    // request has its reply.
    std::vector<std::jthread> senders;
    for (int i = 0; i < kBurst; ++i)
      senders.emplace_back([&] { EXPECT_TRUE(c->send({.url = s.base_url() + "/burst"})); });
  };

  auto kept = client();
  burst(kept);
  EXPECT_EQ(kept->connections_opened(), kBurst);
  burst(kept);
  EXPECT_EQ(kept->connections_opened(), kBurst) << "the second burst found a connection for each request";

  auto brief = client({.idle_lifetime = std::chrono::milliseconds(200)});
  burst(brief);
  // Longer than the 200 ms idle lifetime, so all 40 connections are overdue.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The next request takes one connection, gives it back and lets go of the others.
  ASSERT_TRUE(brief->send({.url = s.base_url() + "/one"}));
  // Still 40: the single request went over a connection that was already there.
  EXPECT_EQ(brief->connections_opened(), kBurst);
  burst(brief);
  // One connection was left, so the burst opens 39 more: 40 + 39 = 79.
  EXPECT_EQ(brief->connections_opened(), 2 * kBurst - 1);
  // Both clients go before the server stops, so their idle connections are closed by then.
  kept.reset();
  brief.reset();
  s.stop();
}

// Consecutive requests of one client go over one kept handle and connection, which keeps
// the client's settings between them: nothing a request set (method, body, headers,
// credentials, reply) reaches the next one, after a failed request either.
TEST(HttpClient, NothingOfARequestCarriesOverToTheNextOnTheSameHandle) {
  vm::test::LoopbackHttpServer s;
  // Echoes method and body, so either one left over from an earlier request shows in the reply.
  auto answer = [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/once") res.set_header("X-Once", "yes");
    if (req.path == "/fails") res.status = 500;
    res.set_content(req.method + " " + req.body, "text/plain");
  };
  // The catch-all route matches "/big" too, but its answer "GET " has 4 bytes and would stay under
  // the limit of 100.
  s.route("GET", "/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'b'), "text/plain");
  });
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) s.route(method, "/.*", answer);
  s.start();
  auto c = client();
  const std::string url = s.base_url();

  // One request and what must come of it. The order of the steps is part of the test: nearly every
  // request that sets something is followed by a plain GET that would reveal it.
  struct Step {
    std::string name;
    Request request;
    long status;                // 0: a transport error is expected
    std::string reply;          // the reply body
    bool once_header;           // the reply carries X-Once
    // Compared as a beginning only, since the rest of a signed value changes with the time of
    // signing.
    std::string authorization;  // as the server saw it ("" for none)
  };
  // An array: a request with a key pair is not copied.
  const Step steps[] = {
      {"POST with a body and a token",
       {.method = "POST",
        .url = url + "/once",
        .headers = {bearer_authorization("tok"), {"X-One", "1"}, {"Content-Type", "application/json"}},
        .body = "{\"secret\":1}"},
       200,
       "POST {\"secret\":1}",
       true,
       "Bearer tok"},
      {"GET after it", {.url = url + "/a"}, 200, "GET ", false, ""},
      {"PUT with other headers",
       {.method = "PUT", .url = url + "/b", .headers = {{"X-Two", "2"}}, .body = "put"},
       200,
       "PUT put",
       false,
       ""},
      {"GET after PUT", {.url = url + "/c"}, 200, "GET ", false, ""},
      {"HEAD", {.method = "HEAD", .url = url + "/d"}, 200, "", false, ""},
      {"GET after HEAD", {.url = url + "/e"}, 200, "GET ", false, ""},
      {"signed PUT",
       {.method = "PUT",
        .url = url + "/f",
        .body = "signed",
        .aws_sigv4 = "aws:amz:eu-west-1:s3",
        .aws_access_key = SecretString("AK"),
        .aws_secret_key = SecretString("SK")},
       200,
       "PUT signed",
       false,
       "AWS4-HMAC-SHA256"},
      {"GET after the signed PUT", {.url = url + "/g"}, 200, "GET ", false, ""},
      {"DELETE", {.method = "DELETE", .url = url + "/h"}, 200, "DELETE ", false, ""},
      {"PATCH with an empty body after DELETE", {.method = "PATCH", .url = url + "/i"}, 200, "PATCH ", false, ""},
      {"an error status", {.method = "POST", .url = url + "/fails", .body = "x"}, 500, "POST x", false, ""},
      {"GET after the error status", {.url = url + "/j"}, 200, "GET ", false, ""},
      {"a reply over the limit", {.url = url + "/big", .max_response_bytes = 100}, 0, "", false, ""},
      {"GET after the failure", {.url = url + "/k"}, 200, "GET ", false, ""},
  };
  // The number of connections the client should have opened so far. The first reply makes it 1 and
  // reuse keeps it there; the refused reply raises it to 2, which the last GET must then match.
  std::uint64_t connections = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Leaves only this step's request in the log, which the size check below relies on.
    s.clear_log();
    auto r = c->send(step.request);
    if (step.status == 0) {
      ASSERT_FALSE(r.has_value());
      ++connections;  // a failed request's handle and connection are dropped
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, step.status);
    EXPECT_EQ(r->body, step.reply);
    EXPECT_EQ(r->header("x-once").has_value(), step.once_header);
    if (connections == 0) connections = 1;
    EXPECT_EQ(c->connections_opened(), connections) << "the kept handle's connection was not reused";

    auto seen = s.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, step.request.method);
    EXPECT_EQ(seen[0].body, step.request.body);
    // An empty expectation is a beginning of every string, so for those steps it is the next check
    // that proves no header was sent.
    EXPECT_TRUE(seen[0].header("Authorization").value_or("").starts_with(step.authorization))
        << seen[0].header("Authorization").value_or("");
    EXPECT_EQ(seen[0].header("Authorization").has_value(), !step.authorization.empty());
    for (const char* name : {"X-One", "X-Two", "Content-Type"}) {
      bool sent = std::any_of(step.request.headers.begin(), step.request.headers.end(),
                              [&](const Header& h) { return h.name == name; });
      EXPECT_EQ(seen[0].header(name).has_value(), sent) << name;
    }
    // An empty PATCH still declares a length, of zero, while a GET, HEAD or DELETE without a body
    // must declare none.
    const bool has_body = !step.request.body.empty() || step.request.method == "PATCH";
    EXPECT_EQ(seen[0].header("Content-Length").has_value(), has_body) << "a body of an earlier request is declared";
    // libcurl's "100 Continue" question cannot be taken out of a signed request.
    EXPECT_EQ(seen[0].header("Expect").has_value(), step.request.aws_sigv4.has_value());
  }
  c.reset();
  s.stop();
}

}  // namespace
}  // namespace vm::http
