/*
 * Plays scripted answers through a bearer session and checks when it refreshes its token and tries
 * again. Each row of the table runs against a new session holding "t1", and the two callbacks
 * record into the loop's locals what the session asked of them. The refresh callback stores the
 * new token itself, so the second attempt sees "t2" only if the session reads its token again
 * after the refresh.
 */
#include "adapters/http/bearer_session.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "log/log.h"

namespace vm::http {
namespace {

struct Refusal {
  bool unauthorized;
  std::string text;
  bool is_unauthorized() const { return unauthorized; }
};
using Result = std::expected<std::string, Refusal>;

TEST(BearerSession, RefreshesOnceAndRunsOnceMoreOnlyAfterUnauthorized) {
  const Refusal expired{true, "expired"};
  const Refusal broken{false, "broken"};
  struct Case {
    std::string name;
    std::vector<Result> attempts;          // what each attempt answers, in turn
    std::expected<void, Refusal> refresh;  // what the refresh answers
    std::vector<std::string> tokens_seen;  // the token each attempt was given
    std::size_t refreshes;
    Result result;
  };
  const std::vector<Case> cases = {
      {"first attempt succeeds", {Result("ok")}, {}, {"t1"}, 0, Result("ok")},
      {"other failure is not retried", {std::unexpected(broken)}, {}, {"t1"}, 0, std::unexpected(broken)},
      {"unauthorized, then success", {std::unexpected(expired), Result("ok")}, {}, {"t1", "t2"}, 1, Result("ok")},
      {"unauthorized twice: no third attempt",
       {std::unexpected(expired), std::unexpected(expired)},
       {},
       {"t1", "t2"},
       1,
       std::unexpected(expired)},
      {"failed refresh ends it",
       {std::unexpected(expired)},
       std::unexpected(broken),
       {"t1"},
       1,
       std::unexpected(broken)},
  };
  for (const auto& c : cases) {
    BearerSession session;
    session.store(SecretString("t1"));
    std::vector<std::string> seen;
    std::size_t refreshes = 0;
    log::ScopedCapture capture;
    Result result = session.with_one_refresh(
        "test", "401, refreshing",
        [&](const SecretString& token) {
          seen.emplace_back(token.view());
          // The token was recorded first, so one entry in seen means answer 0. An attempt beyond
          // the row's answers makes at() throw instead of passing unnoticed.
          return c.attempts.at(seen.size() - 1);
        },
        [&]() -> std::expected<void, Refusal> {
          ++refreshes;
          if (c.refresh) session.store(SecretString("t2"));
          return c.refresh;
        });
    EXPECT_EQ(seen, c.tokens_seen) << c.name;
    EXPECT_EQ(refreshes, c.refreshes) << c.name;
    // Stops the test on a mismatch, since the branches below read the value or the error of both
    // results.
    ASSERT_EQ(result.has_value(), c.result.has_value()) << c.name;
    if (result)
      EXPECT_EQ(*result, *c.result) << c.name;
    else
      EXPECT_EQ(result.error().text, c.result.error().text) << c.name;
    // The notice belongs to the refresh, not to its success: the row with the failed refresh
    // expects it too.
    EXPECT_EQ(capture.contains("401, refreshing"), c.refreshes == 1) << c.name;
  }
}

}  // namespace
}  // namespace vm::http
