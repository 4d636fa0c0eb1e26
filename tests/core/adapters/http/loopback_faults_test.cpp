// The loopback doubles' scripted faults must produce the transport failures the clients
// are tested against.
#include "adapters/http/http_client.h"
#include "doubles/common/loopback_http_server.h"

#include <gtest/gtest.h>

namespace vm::test {
namespace {

using http::TransportErrorKind;

// Sends two equal requests per fault: the first must meet it, the second must get the route's own
// answer, which shows that a fault is used up by one request. The client is shared by all rows, so
// it also has to recover after each broken connection.
TEST(LoopbackFaults, EachFaultGivesItsFailureThenTheRouteAnswersAgain) {
  struct Case {
    Fault fault;
    std::optional<TransportErrorKind> error;  // nullopt: a reply
    long status;
  };
  // A short delay only slows the route down, so its own 200 arrives; the silence of 3 seconds
  // outlasts the client's limit and becomes a timeout. The status is 0 where an error is expected,
  // and is not compared there.
  std::vector<Case> cases = {
      {{.kind = Fault::Kind::Reply, .status = 503, .body = "{}"}, std::nullopt, 503},
      {{.kind = Fault::Kind::Delay, .delay = std::chrono::milliseconds(50)}, std::nullopt, 200},
      {{.kind = Fault::Kind::Drop}, TransportErrorKind::Receive, 0},
      {{.kind = Fault::Kind::CutBody, .body = std::string(100, 'a')}, TransportErrorKind::Receive, 0},
      {{.kind = Fault::Kind::Silence, .delay = std::chrono::seconds(3)}, TransportErrorKind::Timeout, 0},
  };
  LoopbackHttpServer s;
  s.route("POST", "/api/x",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.start();
  // Time enough for any answer on a loaded machine under the sanitizers (300 ms was not),
  // and less than the silence lasts.
  auto client = http::HttpClient::create({.total_timeout = std::chrono::seconds(1)}).value();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    s.add_fault("POST", "/api/x", cases[i].fault);
    auto r = client->send({.method = "POST", .url = s.base_url() + "/api/x", .body = "b"});
    if (cases[i].error) {
      ASSERT_FALSE(r.has_value()) << i;
      EXPECT_EQ(r.error().kind, *cases[i].error) << i << " " << r.error().message;
    } else {
      ASSERT_TRUE(r.has_value()) << i << " " << r.error().message;
      EXPECT_EQ(r->status, cases[i].status) << i;
    }
    auto after = client->send({.method = "POST", .url = s.base_url() + "/api/x", .body = "b"});
    ASSERT_TRUE(after.has_value()) << i;
    EXPECT_EQ(after->body, "ok") << i;
  }
  auto logged = s.requests_to("POST", "/api/x");
  // Five faults with two requests each make 10. Requests that got no usable reply are logged as
  // well, with their body.
  EXPECT_EQ(logged.size(), cases.size() * 2);
  for (const auto& r : logged) EXPECT_EQ(r.body, "b");

  // A path without a route gets a 404 and is logged all the same.
  auto missing = client->send({.method = "POST", .url = s.base_url() + "/api/none", .body = "c"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  ASSERT_EQ(s.requests_to("POST", "/api/none").size(), 1u);
}

// A benchmark's server keeps no log: it still counts every request, routed or not, and a
// fault that looks at a request's body still finds it.
TEST(LoopbackFaults, AServerKeepingNoLogCountsRequestsAndItsFaultsStillSeeThem) {
  LoopbackHttpServer s;
  s.route("POST", "/api/x",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.start();
  s.keep_log(false);
  // The condition decides which request takes the fault. "other" does not match, so it reaches the
  // route and leaves the fault waiting for "match", which gets the 503.
  s.add_fault("POST", "/api/x",
              {.kind = Fault::Kind::Reply, .status = 503, .body = "{}", .when = [](const LoggedRequest& r) {
                 return r.body == "match";
               }});
  auto client = http::HttpClient::create({.total_timeout = std::chrono::seconds(5)}).value();
  struct Case {
    std::string path, body;
    long status;
  };
  const Case cases[] = {{"/api/x", "other", 200}, {"/api/x", "match", 503}, {"/api/none", "c", 404}};
  for (const auto& c : cases) {
    auto r = client->send({.method = "POST", .url = s.base_url() + c.path, .body = c.body});
    ASSERT_TRUE(r.has_value()) << c.body << " " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.body;
  }
  // The count includes the request that no route answered.
  EXPECT_EQ(s.requests_seen(), 3u);
  EXPECT_TRUE(s.requests().empty());

  s.keep_log(true);
  ASSERT_TRUE(client->send({.method = "POST", .url = s.base_url() + "/api/x", .body = "kept"}).has_value());
  // Switching the log on again brings back nothing: the three earlier requests are counted but
  // stay unlogged.
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].body, "kept");
  EXPECT_EQ(s.requests_seen(), 4u);
  s.clear_log();
  // Clearing resets the count as well as the log, here from 4 to 0.
  EXPECT_EQ(s.requests_seen(), 0u);
}

}  // namespace
}  // namespace vm::test
