/*
 * Checks storing and fetching wrapped keys, in a password and a recovery copy, through the client
 * for encrypted keys. A table covers the successful calls; a second test covers replies that lack
 * a required part and a 404 that must keep its meaning.
 */
#include "adapters/api/http_encrypted_dek_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

using test::OperationCase;

const std::string kWrapped = R"({"nonce":"AAECAwQFBgcICQoL","ciphertext":"c2VjcmV0LWtleQ==","algorithm":"Aes256Gcm"})";

TEST(HttpEncryptedDekApi, EachOperationSendsItsRequestAndPassesTheReplyThrough) {
  test::AreaService s;
  HttpEncryptedDekApi keys(s.connection());
  // No algorithm is set, yet the expected body holds "Aes256Gcm", which pins the default. Nonce,
  // ciphertext and salt are text and must pass through unchanged.
  api::StoreEncryptedDekRequest password_copy{
      .key_type = api::KeyType::Password,
      .encrypted_key = {.nonce = "AAECAwQFBgcICQoL", .ciphertext = "c2VjcmV0LWtleQ=="},
      .salt = "c2FsdHNhbHRzYWx0c2FsdA"};

  std::vector<OperationCase> cases = {
      {"store", [&] { return test::outcome(keys.store(password_copy)); }, "POST", "/api/encrypted_dek/store",
       R"({"key_type":"Password","encrypted_key":)" + kWrapped + R"(,"salt":"c2FsdHNhbHRzYWx0c2FsdA"})",
       R"({"id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b"})"},
      {"get the password copy", [&] { return test::outcome(keys.get(api::KeyType::Password)); }, "POST",
       "/api/encrypted_dek/get", R"({"key_type":"Password"})",
       R"({"encrypted_key":)" + kWrapped + R"(,"salt":"c2FsdHNhbHRzYWx0c2FsdA"})"},
      {"get the recovery copy", [&] { return test::outcome(keys.get(api::KeyType::Recovery)); }, "POST",
       "/api/encrypted_dek/get", R"({"key_type":"Recovery"})",
       R"({"encrypted_key":)" + kWrapped + R"(,"salt":"recovery"})"},
  };
  test::run_operation_table(s, cases);
}

// Two kinds of failure must stay distinct: an incomplete copy is a parse error, while an absent
// one is reported as NotFound.
TEST(HttpEncryptedDekApi, ACopyWithoutSaltOrKeyIsUnreadableAndNotFoundIsPassedOn) {
  test::AreaService s;
  HttpEncryptedDekApi keys(s.connection());
  struct Case {
    std::string reply;
    std::string starts;
  };
  for (const auto& [reply, starts] : std::vector<Case>{
           {R"({"encrypted_key":)" + kWrapped + "}", "InvalidUrl:Failed to parse response: missing field `salt`"},
           {R"({"salt":"recovery"})", "InvalidUrl:Failed to parse response: missing field `encrypted_key`"},
       }) {
    // Scripted anew in each round, before the call that uses it, so the two incomplete replies do
    // not mix.
    s.script("/api/encrypted_dek/get", {{200, reply}});
    std::string got = test::outcome(keys.get(api::KeyType::Recovery));
    EXPECT_TRUE(got.starts_with(starts)) << got;
  }
  s.script("/api/encrypted_dek/get", {{404, R"({"type":"NotFound","data":{"resource":"encrypted key"}})"}});
  auto missing = keys.get(api::KeyType::Recovery);
  // Has to be an ASSERT: the lines after it read error(), which is meaningful only when no value
  // came back.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().api_error().kind, api::ApiError::Kind::NotFound);
  // NotFound must also survive the conversion to a storage error, so callers at that level can
  // still tell an absent key from other failures.
  EXPECT_EQ(storage_error_from_api(missing.error()).kind(), StorageError::Kind::NotFound);
}

}  // namespace
}  // namespace vm
