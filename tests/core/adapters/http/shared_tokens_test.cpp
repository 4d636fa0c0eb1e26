/*
 * Covers the store that lets callers reuse tokens: keep files a token under a key with its
 * lifetime, fresh hands it back while enough of that lifetime is left, and forget drops it after a
 * refusal. The key comes from storage_token_key and the lifetime from token_lifetime, so those two
 * are checked here as well.
 */
#include "adapters/http/shared_tokens.h"

#include <gtest/gtest.h>

namespace vm::http {
namespace {

using namespace std::chrono_literals;

const Uuid kStorage = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();
const Uuid kOther = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6c").value();

TEST(SharedTokens, ATokenIsHandedOutOnlyWhileItStaysValidForMoreThanAMinute) {
  struct Case {
    std::chrono::seconds lifetime;
    std::chrono::seconds later;  // when it is asked for
    bool handed_out;
  };
  // The bound is strict: asked after 3538 s, a 3599 s token has 61 s left and is handed out; after
  // 3539 s it has exactly 60 s and is not.
  const Case cases[] = {
      {3599s, 0s, true}, {3599s, 3538s, true}, {3599s, 3539s, false},
      {61s, 0s, true},   {60s, 0s, false},     {3599s, 4000s, false},
  };
  for (const auto& c : cases) {
    SharedTokens tokens;
    auto now = SharedTokens::Clock::now();
    tokens.keep("k", SecretString("t"), c.lifetime, now);
    auto got = tokens.fresh("k", now + c.later);
    EXPECT_EQ(got.has_value(), c.handed_out) << c.lifetime.count() << " s asked after " << c.later.count() << " s";
    if (got) {
      EXPECT_EQ(got->view(), "t");
    }
  }
}

TEST(SharedTokens, ARefusedTokenIsForgottenButALaterOneStays) {
  SharedTokens tokens;
  tokens.keep("k", SecretString("old"), 3599s);
  tokens.forget("k", SecretString("other"));
  EXPECT_EQ(tokens.fresh("k")->view(), "old") << "not the kept token: nothing forgotten";
  // Keeping under a key that is in use replaces the token there, which is why forget needs the
  // refused token and not just the key.
  tokens.keep("k", SecretString("new"), 3599s);
  tokens.forget("k", SecretString("old"));
  EXPECT_EQ(tokens.fresh("k")->view(), "new") << "a refusal of the old token leaves the new one";
  tokens.forget("k", SecretString("new"));
  EXPECT_FALSE(tokens.fresh("k"));
}

TEST(SharedTokens, KeysTellStoragesAndSignInsApart) {
  const std::string key = storage_token_key("https://oauth/token", "client", SecretString("refresh"), kStorage);
  EXPECT_EQ(storage_token_key("https://oauth/token", "client", SecretString("refresh"), kStorage), key);
  // Each row changes one of the four inputs, so leaving any of them out of the key would make one
  // row equal.
  const std::string others[] = {
      storage_token_key("https://oauth/token", "client", SecretString("refresh"), kOther),
      storage_token_key("https://oauth/token", "client", SecretString("refresh-2"), kStorage),
      storage_token_key("https://oauth/token", "client-2", SecretString("refresh"), kStorage),
      storage_token_key("https://other/token", "client", SecretString("refresh"), kStorage),
  };
  for (const auto& other : others) EXPECT_NE(other, key);
  EXPECT_EQ(key.find("refresh\n"), std::string::npos) << "the refresh token itself is not in the key";
}

TEST(SharedTokens, TheLifetimeIsTheRepliesExpiresIn) {
  EXPECT_EQ(token_lifetime(R"({"access_token":"a","expires_in":3599,"scope":"s"})"), 3599s);
  EXPECT_EQ(token_lifetime(R"({"access_token":"a"})"), std::nullopt);
  // A zero lifetime counts as none, like a missing or non-numeric one.
  EXPECT_EQ(token_lifetime(R"({"access_token":"a","expires_in":0})"), std::nullopt);
  EXPECT_EQ(token_lifetime(R"({"access_token":"a","expires_in":"soon"})"), std::nullopt);
  EXPECT_EQ(token_lifetime("not json"), std::nullopt);
}

}  // namespace
}  // namespace vm::http
