// Many requests of one session at the moment its access token runs out, against a service
// that lets each refresh token work once: they share one refresh, and every one succeeds.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "adapters/api/core_services.h"
#include "doubles/service/service_double.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

constexpr auto kLifetime = 120s;
const test::ServiceTime kSignIn = test::ServiceTime{} + 1'800'000'000s;

std::uint64_t seconds_of(test::ServiceTime t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

TEST(SharedRefresh, ConcurrentRequestsAcrossTheExpiryShareOneRefresh) {
  struct Case {
    std::string what;
    std::chrono::seconds client_after;   // the client's clock, after the sign-in
    std::chrono::seconds service_after;  // the service's clock
  };
  std::vector<Case> cases = {
      // Early refresh: the token expires within the client's margin, the service still takes it.
      {"the token is about to expire", 100s, 100s},
      // The client's clock lags: it sends the lapsed token, and every request gets a 401.
      {"the token has lapsed at the service", 0s, kLifetime + 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ServiceDouble service({.access_token_lifetime = kLifetime, .rotate_refresh_tokens = true});
    service.set_now(kSignIn);
    service.start();
    service.create_verified_account("ada@example.com", "account password");
    test::TempDir dir;
    auto index = SqliteLocalIndex::open(dir / "local_index.db");
    ASSERT_TRUE(index.has_value());
    std::atomic<std::uint64_t> client_now = seconds_of(kSignIn);
    CoreServices core =
        build_api_clients(service.base_url(), *index, {.now_seconds = [&] { return client_now.load(); }});
    auto login = core.user_api.login({.email = "ada@example.com", .password = SecretText("account password")});
    ASSERT_TRUE(login.has_value()) << login.error().debug();

    client_now = seconds_of(kSignIn + c.client_after);
    service.set_now(kSignIn + c.service_after);
    // Each answer takes a moment, so that the requests overlap the refresh.
    service.http().set_request_delay(20ms);
    service.http().clear_log();

    constexpr int kRequests = 32;
    std::latch go(kRequests);
    std::vector<std::string> failures(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        auto runs = core.gc_api.list_runs(std::nullopt);
        if (!runs) failures[i] = runs.error().debug();
      });
    }
    for (auto& t : threads) t.join();

    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(failures[i], "") << "request " << i;
    EXPECT_EQ(service.http().count("POST", "/auth/refresh"), 1u);
    EXPECT_EQ(service.refresh_count(), 1);
    // No request went past its one resend.
    EXPECT_LE(service.http().count("POST", "/api/gc/list_runs"), 2u * kRequests);
  }
}

}  // namespace
}  // namespace vm
