/*
 * Drives HttpApiWithAuth and its TokenStore against loopback servers and checks what is sent, how
 * replies are decoded and when the token pair is renewed. The usual test scripts replies per path
 * on a ThingService, signs in with a token whose expiry is set relative to a fixed clock, sends
 * one request, then looks at the outcome and the request log. The last reply scripted for a path
 * repeats, so a one-entry script also answers a resend. Tests about timing between callers work on
 * the TokenStore directly or use a server of their own whose reply depends on the token it
 * receives.
 */
#include "adapters/api/http_api_with_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "adapters/http/url.h"
#include "api_types/base64.h"
#include "api_types/local_device.h"
#include "area_fixture.h"
#include "log/log.h"

namespace vm {
namespace {

using test::Canned;
using test::Fault;

// Builds the three dot-separated parts of a JWT. The claims are taken as raw text so that tests
// can pass malformed ones, and the signature is a fixed word, because the client reads the expiry
// without verifying the token.
std::string jwt_with_claims(std::string_view claims_json) {
  auto b = [](std::string_view s) {
    return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  return b("{\"alg\":\"HS256\"}") + "." + b(claims_json) + ".sig";
}
// Writes exp as a bare integer in seconds, the form from which the client can read an expiry.
std::string jwt_exp(std::uint64_t exp) {
  return jwt_with_claims("{\"sub\":\"u\",\"exp\":" + std::to_string(exp) + "}");
}

// The clock of these tests. Expiries are written as kNow plus or minus some seconds, so no result
// depends on the real time.
constexpr std::uint64_t kNow = 1'800'000'000;

// The scripted service with a fixed clock and one authorised endpoint.
class ThingService : public test::ScriptedService {
 public:
  ThingService() : test::ScriptedService({.now_seconds = [] { return kNow; }}) {}
  const HttpApiWithAuth& api() const { return connection(); }
  // Builds a fresh request at each call, without a token: the Authorization header is up to the
  // connection, depending on how the request is sent.
  http::Request thing_request() const {
    return HttpApiWithAuth::post_json(api().join_api_url("api/thing").value(),
                                      api::GetLocalDeviceRequest{.physical_device_id = "machine-1"});
  }
};

// A complete device record, with display_name null to show that it may be. It has no token fields,
// so it also serves as an undecodable reply to a refresh.
const std::string kDevice =
    R"({"id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b","physical_device_id":"machine-1","display_name":null,"platform":"linux","created_at":"2025-01-02T03:04:05Z"})";
const std::string kHtml = "<html><body>Bad gateway</body></html>";
const std::string kConflict = R"({"type":"Conflict","data":{"message":"Email already registered"}})";

// A relative path replaces whatever follows the last slash of the base. With ".../api/" that is
// nothing; with ".../api" the segment api is lost, so a base must end in a slash to keep its last
// segment.
TEST(ServiceConnection, JoinsPathsByReferenceResolution) {
  auto with_slash = HttpApiWithAuth::create("https://svc.example/api/");
  auto without = HttpApiWithAuth::create("https://svc.example/api");
  EXPECT_EQ(with_slash.join_api_url("auth/signup").value(), "https://svc.example/api/auth/signup");
  EXPECT_EQ(without.join_api_url("auth/signup").value(), "https://svc.example/auth/signup");
}

// Plain paths are appended to the base without parsing: every base and path joins as reference
// resolution joins them, those it would rewrite or refuse too.
TEST(ServiceConnection, JoinedPathsAreTheResolvedOnes) {
  const std::vector<std::string> bases = {"https://svc.example/api/",     "http://127.0.0.1:8123/api/",
                                          "https://svc.example/api",      "https://svc.example/",
                                          "https://SVC.Example/api/",     "https://svc.example/a/../api/",
                                          "https://svc.example/api/?q=1", "https://svc.example:443/api/",
                                          "https://svc.example/a%20b/",   "https://user@svc.example/api/"};
  // Beside plain paths, these hold what resolution treats specially: dot segments, a leading
  // slash, a query or fragment, something that looks like a scheme, another host after "//", and
  // characters that are not plain URL text.
  const std::vector<std::string> paths = {"auth/signup",
                                          "remote_file_version/0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b/status",
                                          "chunk/create",
                                          "a.b/c~d_e-f",
                                          "",
                                          "/abs",
                                          "../up",
                                          "./here",
                                          "a/./b",
                                          "a/../b",
                                          "a//b",
                                          "a/",
                                          ".",
                                          "..",
                                          "x?y=1",
                                          "x#f",
                                          "%41",
                                          "with space",
                                          "scheme:thing",
                                          "//other.example/x",
                                          "caf\xc3\xa9"};
  for (const auto& base : bases) {
    auto api = HttpApiWithAuth::create(base);
    for (const auto& path : paths) {
      auto joined = api.join_api_url(path);
      // The full resolver serves as the reference for all 210 pairs of 10 bases and 21 paths.
      auto resolved = http::resolve_url(base, path);
      // Both must also agree on refusing. The assertion comes first because the values may be
      // compared only when both exist.
      ASSERT_EQ(joined.has_value(), resolved.has_value()) << base << " + " << path;
      if (resolved) {
        EXPECT_EQ(*joined, *resolved) << base << " + " << path;
      }
    }
  }
}

// Reply kinds for each decoding road, with what the caller gets.
struct DecodeCase {
  std::string name;
  Canned reply;
  std::string plain;       // plain request (typed as a device)
  std::string authorised;  // authorised request for a device record
  std::string refresh;     // the refresh that an expired token triggers
};

TEST(ServiceConnection, DecodingRoadsPerReplyKind) {
  // The roads report the same reply differently. A plain request quotes the body in a parse error,
  // an authorised one does not. An empty body is a parse error at column 0 for a plain request,
  // but counts as null for an authorised one, hence the type error at column 4, the end of the
  // word null. Through a refresh, failures become Transport, except an API error, which is passed
  // on.
  std::vector<DecodeCase> cases = {
      {"good", {200, kDevice}, "ok", "ok", "Transport"},
      {"undecodable",
       {200, "{\"id\":1}"},
       "InvalidUrl:Failed to parse response: invalid type: integer `1`, expected a UUID string at line 1 column 7. "
       "Body: {\"id\":1}",
       "InvalidUrl:Failed to parse response: invalid type: integer `1`, expected a UUID string at line 1 column 7",
       "Transport"},
      {"empty",
       {200, ""},
       "InvalidUrl:Failed to parse response: EOF while parsing a value at line 1 column 0. Body: ",
       "InvalidUrl:Failed to parse empty response: invalid type: null, expected struct "
       "GetLocalDeviceByPhysicalIdResponse at line 1 column 4",
       "Transport"},
      {"api error",
       {409, kConflict},
       "Api:Email already registered",
       "Api:Email already registered",
       "Api:Email already registered"},
      {"other body",
       {502, kHtml, "text/html"},
       "InvalidUrl:Failed to parse error response: expected value at line 1 column 1. Status: 502 Bad Gateway. Body: " +
           kHtml,
       "Transport",
       "Transport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service per case, so that no tokens or scripts are left over from the case before.
    ThingService s;
    s.script("/api/thing", {c.reply});
    // Sent before any sign-in: the plain road works without stored tokens.
    auto plain = s.api().send<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request());
    EXPECT_EQ(plain ? "ok" : test::describe(plain.error()), c.plain);

    // With an hour left no early refresh is due, so the outcome comes from decoding the reply of
    // /api/thing.
    s.sign_in(jwt_exp(kNow + 3600));
    auto authorised = s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request());
    EXPECT_EQ(authorised ? "ok" : test::describe(authorised.error()), c.authorised);
    if (authorised) {
      EXPECT_EQ(authorised->physical_device_id, "machine-1");
    }

    // The refresh reads a Tokens record: a device record is as undecodable as any other.
    s.script("/auth/refresh", {c.reply});
    // Ten seconds left is within the renewal window, so the refresh goes first and its failure is
    // the outcome, even in the "good" case, where /api/thing would have answered properly.
    s.sign_in(jwt_exp(kNow + 10), "r1");
    auto refreshed = s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request());
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(test::describe(refreshed.error()), c.refresh);
  }
}

TEST(ServiceConnection, TransportFailuresOnEveryRoad) {
  ThingService s;
  s.script("/api/thing", {{200, kDevice}});
  // Two drops, one for each send below. If the plain request were repeated by itself, it would use
  // up both, and the authorised one would then succeed and fail the test.
  s.server().add_fault("POST", "/api/thing", {.kind = Fault::Kind::Drop, .times = 2});
  auto plain = s.api().send<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind(), ApiClientError::Kind::Transport);
  EXPECT_EQ(plain.error().to_string(), "transport error");
  s.sign_in(jwt_exp(kNow + 3600));
  auto authorised = s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request());
  ASSERT_FALSE(authorised.has_value());
  EXPECT_EQ(authorised.error().kind(), ApiClientError::Kind::Transport);
  // For the layers above, a transport failure becomes a Network error that keeps its cause as the
  // source.
  auto as_core = storage_error_from_api(authorised.error());
  EXPECT_EQ(as_core.kind(), StorageError::Kind::Network);
  EXPECT_TRUE(as_core.source());
}

// A renewal takes time, and the session may change before its reply arrives. store_refreshed
// therefore keeps the new pair only if the refresh token it was obtained with is still the stored
// one.
TEST(ServiceConnection, ARefreshOfAnEndedSessionIsNotKept) {
  auto pair = [](std::string_view access, std::string_view refresh) {
    return api::Tokens{SecretText(access), SecretText(refresh)};
  };
  const SecretString used("r1");
  struct Case {
    std::string what;
    // What happens to the store between sending the refresh and storing its result.
    std::function<void(TokenStore&)> meanwhile;
    bool kept;
    std::optional<std::string> access_after;
  };
  // With r1 still stored, a2 replaces a1. After a sign-out the store stays empty, so the late
  // reply does not sign the user in again. After another sign-in the stored refresh token is s1,
  // not r1, and b1 stays.
  std::vector<Case> cases = {
      {"nothing happened meanwhile", [](TokenStore&) {}, true, "a2"},
      {"signed out", [](TokenStore& t) { t.clear(); }, false, std::nullopt},
      {"another sign-in", [&](TokenStore& t) { t.store(pair("b1", "s1")); }, false, "b1"},
  };
  for (const auto& c : cases) {
    TokenStore tokens;
    tokens.store(pair("a1", "r1"));
    c.meanwhile(tokens);
    EXPECT_EQ(tokens.store_refreshed(used, pair("a2", "r2")), c.kept) << c.what;
    auto access = tokens.access_token();
    EXPECT_EQ(access ? std::optional<std::string>(access->view()) : std::nullopt, c.access_after) << c.what;
  }
}

TEST(ServiceConnection, EmptyStoreSendsNothing) {
  ThingService s;
  auto r = s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_authenticated());
  EXPECT_EQ(r.error().to_string(), "Invalid Url Not authenticated");
  // An empty store is noticed before anything is sent, so the missing sign-in costs no request.
  EXPECT_TRUE(s.server().requests().empty());
  auto core = storage_error_from_api(r.error());
  // A missing sign-in maps to PermissionDenied, not to Network as a transport failure does. The
  // two message texts also differ in wording, and both are pinned.
  EXPECT_EQ(core.kind(), StorageError::Kind::PermissionDenied);
  EXPECT_EQ(core.message(), "Invalid URL: Not authenticated");
}

// A token is renewed before use when at most sixty seconds remain: 60 still renews, 61 does not,
// and one that has already expired does. If no expiry can be read, the token is sent as it is and
// the service decides.
TEST(ServiceConnection, EarlyRefreshWithinSixtySeconds) {
  struct Case {
    std::string token;
    bool refreshes;
  };
  // Only a plain non-negative integer that fits 64 bits counts as an expiry. 1.8e9 equals kNow and
  // would be due, but is not an integer literal; 18446744073709551616 is 2^64, one more than the
  // largest value that fits.
  std::vector<Case> cases = {
      {jwt_exp(kNow + 59), true},
      {jwt_exp(kNow + 60), true},
      {jwt_exp(kNow + 61), false},
      {jwt_exp(kNow - 100), true},
      {"not-a-jwt", false},
      {jwt_with_claims(R"({"sub":"u"})"), false},
      {jwt_with_claims(R"({"exp":1.8e9})"), false},
      {jwt_with_claims(R"({"exp":-5})"), false},
      {jwt_with_claims(R"({"exp":"1800000000"})"), false},
      {jwt_with_claims(R"({"exp":18446744073709551616})"), false},
      {jwt_exp(kNow) + "==", true},  // fill characters in the signature part do not matter
  };
  // Fill characters in the claims part make the expiry unreadable.
  std::string padded = base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>("{\"exp\":1}"), 9));
  cases.push_back({"h." + padded + "==.s", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    ThingService s;
    // The new token is good for an hour, so it is not itself due for renewal when the request
    // follows.
    s.script("/auth/refresh", {{200, R"({"access_token":")" + jwt_exp(kNow + 3600) + R"(","refresh_token":"r2"})"}});
    s.script("/api/thing", {{200, kDevice}});
    s.sign_in(c.token, "r1");
    // The request succeeds in every case; what differs is whether a refresh went before it.
    ASSERT_TRUE(s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request()).has_value());
    EXPECT_EQ(s.server().count("POST", "/auth/refresh"), c.refreshes ? 1u : 0u);
  }
}

TEST(ServiceConnection, RetriesOnceAfter401WithTheSameBody) {
  ThingService s;
  std::string fresh = jwt_exp(kNow + 3600);
  s.script("/auth/refresh", {{200, R"({"access_token":")" + fresh + R"(","refresh_token":"r2"})"}});
  s.script("/api/thing", {{401, R"({"type":"Unauthorized","data":null})"}, {200, kDevice}});
  // This token is not a JWT, so there is no early refresh and the renewal can come only from the
  // 401.
  s.sign_in("opaque-old", "r1");
  auto r = s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request());
  ASSERT_TRUE(r.has_value()) << r.error().debug();

  auto calls = s.server().requests_to("POST", "/api/thing");
  ASSERT_EQ(calls.size(), 2u);
  // The resend must carry the full body again, not an empty one left by the first attempt.
  EXPECT_EQ(calls[0].body, calls[1].body);
  EXPECT_EQ(calls[0].body, R"({"physical_device_id":"machine-1"})");
  EXPECT_EQ(calls[0].header_values("Authorization"), std::vector<std::string>{"Bearer opaque-old"});
  EXPECT_EQ(calls[1].header_values("Authorization"), std::vector<std::string>{"Bearer " + fresh});
  auto refresh = s.server().requests_to("POST", "/auth/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  // The refresh token travels in the body, and the refused access token is not sent along.
  EXPECT_TRUE(refresh[0].header_values("Authorization").empty());
  EXPECT_EQ(refresh[0].body, R"({"refresh_token":"r1"})");
  // The new token is kept for later requests, not just used for the resend.
  EXPECT_EQ(s.api().get_access_token()->view(), fresh);
}

TEST(ServiceConnection, Second401FailsWithoutAThirdAttempt) {
  ThingService s;
  s.script("/auth/refresh", {{200, R"({"access_token":"a2","refresh_token":"r2"})"}});
  // A single entry repeats, so the resend with a2 is refused like the first send.
  s.script("/api/thing", {{401, R"({"type":"Unauthorized","data":null})"}});
  s.sign_in("a1", "r1");
  auto r = s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Your session has expired. Please sign in again.");
  // Two sends and one refresh are the limit; without it a service that keeps answering 401 would
  // hold the client in a loop.
  EXPECT_EQ(s.server().count("POST", "/api/thing"), 2u);
  EXPECT_EQ(s.server().count("POST", "/auth/refresh"), 1u);
}

// Another request's refresh stores a2/r2 while this request's a1 is on its way and refused.
TEST(ServiceConnection, A401OnATokenOlderThanTheStoredOneResendsWithTheStoredOneFirst) {
  // The reply depends on the token received, so this test uses its own routes instead of a script
  // played in order.
  struct Case {
    std::string what;
    int status_for_a2;
    std::vector<std::string> bearers;  // the sends, in order
    std::vector<std::string> refreshes;
  };
  std::vector<Case> cases = {
      {"the stored token is taken", 200, {"a1", "a2"}, {}},
      {"the stored token is refused too", 401, {"a1", "a2", "a3"}, {R"({"refresh_token":"r2"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LoopbackHttpServer server;
    // Declared before the routes because the handler refers to it, but filled only after the
    // start, when the server's address is known. No request arrives earlier.
    std::optional<HttpApiWithAuth> api;
    server.route("POST", "/api/thing", [&](const httplib::Request& req, httplib::Response& res) {
      auto bearer = req.get_header_value("Authorization");
      // Storing the newer pair inside the handler places the change exactly between the sending of
      // a1 and its refusal, without a second thread.
      if (bearer == "Bearer a1") api->store_tokens({SecretText("a2"), SecretText("r2")});
      // a3 is accepted in both cases, a2 only in the first, and a1 in neither.
      bool taken = bearer == "Bearer a3" || (bearer == "Bearer a2" && c.status_for_a2 == 200);
      res.status = taken ? 200 : 401;
      res.set_content(taken ? kDevice : test::kUnauthorizedBody, "application/json");
    });
    server.route("POST", "/auth/refresh", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"a3","refresh_token":"r3"})", "application/json");
    });
    server.start();
    api = HttpApiWithAuth::create(server.base_url() + "/", {.now_seconds = [] { return kNow; }});
    api->store_tokens({SecretText("a1"), SecretText("r1")});
    auto r = api->send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(HttpApiWithAuth::post_json(
        api->join_api_url("api/thing").value(), api::GetLocalDeviceRequest{.physical_device_id = "machine-1"}));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    std::vector<std::string> bearers;
    for (const auto& call : server.requests_to("POST", "/api/thing")) {
      EXPECT_EQ(call.body, R"({"physical_device_id":"machine-1"})");
      // Cuts off "Bearer " with its seven characters, leaving the bare token.
      bearers.push_back(call.header("Authorization").value_or("").substr(7));
    }
    // In the second case a1 is refused, the stored a2 is tried without a refresh, and its refusal
    // leads to the refresh that brings a3: three sends instead of the usual two.
    EXPECT_EQ(bearers, c.bearers);
    std::vector<std::string> refreshes;
    for (const auto& call : server.requests_to("POST", "/auth/refresh")) refreshes.push_back(call.body);
    // The refresh uses r2, the stored refresh token, not the r1 that was current when the request
    // began.
    EXPECT_EQ(refreshes, c.refreshes);
  }
}

// One refresh at a time: a caller that comes while one runs waits for it and uses its pair.
TEST(ServiceConnection, ARenewalUnderWayIsSharedNotRepeated) {
  TokenStore tokens;
  tokens.store({SecretText("a1"), SecretText("r1")});
  // The access token both callers hold when they ask for a renewal. The store compares it with its
  // own to tell whether a newer pair has arrived.
  const SecretString seen("a1");
  std::atomic<int> refreshes = 0;
  std::promise<void> started, release;
  auto released = release.get_future().share();
  // Reports that it has begun, then blocks until released, which keeps the renewal under way for
  // as long as the test needs. It stores the new pair itself before returning.
  auto slow_refresh = [&]() -> ApiResult<void> {
    ++refreshes;
    started.set_value();
    released.wait();
    tokens.store({SecretText("a2"), SecretText("r2")});
    return {};
  };
  // Written by the runner thread and read here only after join, so it needs no lock.
  std::optional<ApiResult<TokenStore::Renewal>> first;
  std::thread runner([&] { first = tokens.renew(seen, slow_refresh); });
  // Makes sure the first renewal is running before the waiter starts; otherwise the waiter might
  // become the one that refreshes.
  started.get_future().wait();
  std::optional<ApiResult<TokenStore::Renewal>> second;
  std::thread waiter([&] {
    // This refresh stores nothing and only counts, so running it would show up as a second
    // refresh.
    second = tokens.renew(seen, [&]() -> ApiResult<void> {
      ++refreshes;
      return {};
    });
  });
  // The waiter may reach the store before or after the release: either way it runs nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The release must come before the joins, or the runner would block for ever on it.
  release.set_value();
  runner.join();
  waiter.join();
  EXPECT_EQ(refreshes, 1);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, TokenStore::Renewal::Refreshed);
  // Which Renewal value the waiter gets is left open; what counts is that it succeeds and that a2
  // is stored.
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(tokens.access_token()->view(), "a2");
  // Once the pair is newer than the caller's token, nothing runs at all.
  auto late = tokens.renew(seen, [&]() -> ApiResult<void> {
    ++refreshes;
    return {};
  });
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, TokenStore::Renewal::AlreadyNewer);
  EXPECT_EQ(refreshes, 1);
}

TEST(ServiceConnection, FailedRefreshKeepsThePairAndFailsTheRequest) {
  ThingService s;
  // A 200 with an empty body holds no token pair, so the refresh fails although the service did
  // not refuse it.
  s.script("/auth/refresh", {{200, ""}});
  s.script("/api/thing", {{401, R"({"type":"Unauthorized","data":null})"}});
  s.sign_in("a1", "r1");
  auto r = s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ApiClientError::Kind::Transport);
  // The old pair stays in place, so a failed refresh does not sign the user out.
  EXPECT_EQ(s.api().get_access_token()->view(), "a1");
  // Without a new token a resend would be pointless, so the request went out once.
  EXPECT_EQ(s.server().count("POST", "/api/thing"), 1u);
}

// A renewal the service refuses (401) ends the session: the listener hears of it once, the
// request that asked fails, and the requests after it go with the access token while it is
// valid instead of asking again, until a new pair is stored. Refusals of other kinds (a
// service fault) are not the end of the session.
TEST(ServiceConnection, ARefusedRenewalIsToldOnceAndTheAccessTokenServesUntilANewPair) {
  struct Case {
    std::string name;
    test::Canned refusal;
    int told;
  };
  const std::vector<Case> cases = {
      {"refused", {401, R"({"type":"Unauthorized","data":null})"}, 1},
      {"a fault of the service", {500, R"({"type":"Internal","data":null})"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThingService s;
    int told = 0;
    // Registered on the shared token store before the first send, so that the refusal cannot go
    // unheard.
    s.api().tokens()->on_renewal_refused([&] { ++told; });
    s.script("/auth/refresh", {c.refusal, c.refusal});
    s.script("/api/thing", {{200, kDevice}, {200, kDevice}});
    // Thirty seconds left: due for early renewal, but still valid, so the token can serve after
    // the renewal has been refused.
    s.sign_in(jwt_exp(kNow + 30), "r1");
    EXPECT_FALSE(s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request()).has_value());
    auto after = s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request());
    EXPECT_EQ(told, c.told);
    // After a 401 on the refresh, the second request skips the renewal and succeeds with the old
    // token. After a 500 it tries to renew again and fails again.
    EXPECT_EQ(after.has_value(), c.told == 1);
    // One refresh for the refused session, two for the service fault, one per request.
    EXPECT_EQ(s.server().count("POST", "/auth/refresh"), c.told == 1 ? 1u : 2u);

    // A new pair renews again as usual.
    s.script("/auth/refresh", {{200, R"({"access_token":")" + jwt_exp(kNow + 3600) + R"(","refresh_token":"r3"})"}});
    // Again inside the renewal window, so the next request would renew unless the earlier refusal
    // still held it back.
    s.sign_in(jwt_exp(kNow + 30), "r2");
    // Storing a pair lifts the refused state at once, before any request is sent.
    EXPECT_FALSE(s.api().tokens()->renewal_refused());
    (void)s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request());
    EXPECT_EQ(s.api().get_access_token()->view(), jwt_exp(kNow + 3600));
  }
}

TEST(ServiceConnection, PlainRequestsCarryNoTokenAndDoNotRefresh) {
  ThingService s;
  s.script("/auth/signup", {{401, R"({"type":"Unauthorized","data":null})"}});
  // Five seconds left would make an authorised request renew first, so the zero refreshes counted
  // below come from the plain road itself.
  s.sign_in(jwt_exp(kNow + 5), "r1");
  auto r = s.api().send<api::GetLocalDeviceByPhysicalIdResponse>(
      HttpApiWithAuth::post_json(s.api().join_api_url("auth/signup").value(), api::GetLocalDeviceRequest{}));
  ASSERT_FALSE(r.has_value());
  // A 401 gives the same session text here as on the authorised road, but leads to neither a
  // refresh nor a resend.
  EXPECT_EQ(r.error().to_string(), "Your session has expired. Please sign in again.");
  auto calls = s.server().requests_to("POST", "/auth/signup");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].header_values("Authorization").empty());
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(s.server().count("POST", "/auth/refresh"), 0u);
}

TEST(ServiceConnection, ContentFreeRepliesAcceptOnlyNull) {
  for (auto [body, ok] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"null", true}, {" null ", true}, {"{}", false}, {"[]", false}}) {
    SCOPED_TRACE(body);
    ThingService s;
    s.script("/api/thing", {{200, body}});
    // Not a JWT, so no refresh interferes and the reply body alone decides the result.
    s.sign_in("a1");
    auto r = s.api().send_authorized_no_content(s.thing_request());
    // White space around null is accepted, while an empty object or array is refused: content
    // where none is expected counts as an error.
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_TRUE(r.error().text().starts_with("Failed to parse response: ")) << r.error().text();
    }
  }
}

TEST(ServiceConnection, NeverLogsTokens) {
  // Opened before the service is created, so that whatever the sends below log is captured.
  log::ScopedCapture capture;
  ThingService s;
  // One second left forces a refresh, so the old and the new pair both pass through the code that
  // logs.
  std::string old_token = jwt_exp(kNow + 1);
  std::string fresh = jwt_exp(kNow + 7200);
  s.script("/auth/refresh", {{200, R"({"access_token":")" + fresh + R"(","refresh_token":"secret-refresh-2"})"}});
  s.script("/api/thing", {{200, kDevice}});
  s.script("/auth/signup", {{200, kDevice}});
  s.sign_in(old_token, "secret-refresh-1");
  ASSERT_TRUE(s.api().send_authorized<api::GetLocalDeviceByPhysicalIdResponse>(s.thing_request()).has_value());
  // The plain road is run as well, since it handles requests and replies separately.
  ASSERT_TRUE(s.api()
                  .send<api::GetLocalDeviceByPhysicalIdResponse>(HttpApiWithAuth::post_json(
                      s.api().join_api_url("auth/signup").value(), api::GetLocalDeviceRequest{}))
                  .has_value());
  std::string text = capture.text();
  // These two lines prove that the capture works. With an empty log the search for secrets below
  // would pass without showing anything.
  EXPECT_NE(text.find("Proactively refreshing token before it expires"), std::string::npos);
  EXPECT_NE(text.find("Received response with status: 200 OK"), std::string::npos);
  for (const auto& secret : {old_token, fresh, std::string("secret-refresh-1"), std::string("secret-refresh-2")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace vm
