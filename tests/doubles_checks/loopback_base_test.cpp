// The base server's raw bodies and targeted faults, and the readers the doubles parse
// requests with.
#include "doubles/common/loopback_http_server.h"

#include "checks_support.h"

namespace vm::test {
namespace {

using checks::send;

TEST(LoopbackBase, FormAndMultipartBodiesReachHandlerAndLogAsSent) {
  LoopbackHttpServer s;
  std::string seen_type, seen_body;
  s.route("POST", "/in", [&](const httplib::Request& req, httplib::Response& res) {
    seen_type = req.get_header_value("Content-Type");
    seen_body = req.body;
    res.set_content(std::to_string(req.params.size()), "text/plain");
  });
  s.start();
  struct Case {
    std::string content_type;
    std::string body;
  };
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
  auto client = http::HttpClient::create({.low_speed_bytes = 1000, .low_speed_time = std::chrono::seconds(1)}).value();
  auto r = client->send({.url = s.base_url() + "/blob"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::TransportErrorKind::Timeout) << r.error().message;
}

TEST(LoopbackBase, FormReaderDecodesStrictly) {
  auto pairs = parse_form("a=1+2&b=%2F%3d&&c&d=x=y");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (FormPairs{{"a", "1 2"}, {"b", "/="}, {"c", ""}, {"d", "x=y"}}));
  for (const char* bad : {"a=%", "a=%2", "a=%zz", "%g1=b"}) EXPECT_FALSE(parse_form(bad)) << bad;
  EXPECT_EQ(repeated_name(*parse_form("a=1&b=2&a=3")), "a");
  EXPECT_EQ(percent_decode("a+b%20", false), "a+b ");
}

TEST(LoopbackBase, MultipartReaderSplitsPartsAndRefusesBrokenBodies) {
  std::string ct = "multipart/related; boundary=\"b 1\"";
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

  std::vector<std::pair<std::string, std::string>> broken = {
      {"multipart/related", "--x\r\n\r\na\r\n--x--"},                         // no boundary
      {"multipart/related; boundary=x", "--x\r\n\r\na\r\n"},                  // never closed
      {"multipart/related; boundary=x", "--x\r\nNoColon\r\n\r\na\r\n--x--"},  // bad header
      {"multipart/related; boundary=x", "--x\n\na\n--x--"},                   // bare LF
  };
  for (const auto& [type, b] : broken) EXPECT_FALSE(parse_multipart(type, b)) << b;
}

TEST(LoopbackBase, PkceTransformMatchesAnIndependentReference) {
  // Values computed with Python's hashlib and base64.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mJ92K9TWXqt5RkhJsNYmE83N04GnyM"),
            "nBgIHOg8EBUq9oFMS0mjkj1flU_bngBX16BLxIr35h0");
  std::string verifier = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~abcdefghijklmnopqrstu";
  EXPECT_EQ(s256_challenge(verifier), "pZhnteZoXEwpfx5wcAzPBo7AvPCZgPXvVHIzAx70tpA");
  EXPECT_TRUE(valid_pkce_text(verifier));
  EXPECT_FALSE(valid_pkce_text(std::string(42, 'a')));
  EXPECT_FALSE(valid_pkce_text(std::string(129, 'a')));
  EXPECT_FALSE(valid_pkce_text(std::string(42, 'a') + "+"));
}

TEST(LoopbackBase, UrlReaderTakesAddressesApart) {
  auto u = parse_http_url("HTTP://LocalHost:8765/cb?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 8765);
  EXPECT_EQ(u->path_and_query, "/cb?x=1");
  EXPECT_EQ(parse_http_url("http://127.0.0.1?a")->path_and_query, "/?a");
  for (const char* bad : {"ftp://h/", "http://", "http://u@h/", "http://h:99999/", "http://h:/x", "mailto:a@b"})
    EXPECT_FALSE(parse_http_url(bad)) << bad;
}

}  // namespace
}  // namespace vm::test
