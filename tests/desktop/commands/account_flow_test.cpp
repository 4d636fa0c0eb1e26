// The whole account road as the window walks it, with everything logged down to Trace: no
// password, code, token, recovery text or key may show in any record.
#include <gtest/gtest.h>

#include "account_test_support.h"
#include "api_types/base64.h"
#include "api_types/encryption.h"
#include "commands/biometric_commands.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

using test::request_args;

// Writes the high half of the byte first, so 0xaf gives b >> 4 = 10, "a", then b & 15 = 15, "f".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

class AccountFlowTest : public test::HeadlessAppTest {
 protected:
  // A failed command is reported with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The reply text comes back even then.
  std::string ok(std::string_view command, std::string_view args = "{}") {
    auto out = shell->invoke(command, args);
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return out.json;
  }
};

TEST_F(AccountFlowTest, AFullFlowLogsNoSecret) {
  // Starts before the first command, so the records of the whole flow are searched.
  log::ScopedCapture capture;
  std::vector<std::string> secrets = {"account-pw-4417", "first-enc-pw-8812", "second-enc-pw-9923",
                                      "third-enc-pw-1034"};

  ok("signup_and_login", request_args(R"({"name":"Alex","email":"alex@example.com","password":"account-pw-4417"})"));
  std::string code = service.verification_code("alex@example.com").value();
  secrets.push_back(code);
  ok("verify_email", request_args(R"({"email":"alex@example.com","code":")" + code + R"("})"));
  ok("login", request_args(R"({"email":"alex@example.com","password":"account-pw-4417"})"));
  const auto& connection = app().state.services->user_api.connection();
  // Copied while the session is open, because sign_out at the end empties the tokens.
  secrets.emplace_back(connection.get_access_token()->view());
  secrets.emplace_back(connection.tokens()->refresh_token()->view());

  ok("get_pending_policies");
  ok("setup_encryption", request_args(R"({"password":"first-enc-pw-8812"})"));
  ok("get_or_create_device", R"({"display_name":"laptop"})");
  ok("unlock_encryption", request_args(R"({"password":"first-enc-pw-8812"})"));
  auto dek = app().state.keys->dek().value();
  // A key could be logged as hex or as base64, so both forms are searched for.
  secrets.push_back(hex(dek.span()));
  secrets.push_back(base64_encode(dek.span()));
  std::string recovery;
  // The order matters: after the loop, recovery holds the key from the rotation, the one used to
  // unlock further down.
  for (const char* command : {"export_recovery_key", "rotate_recovery_key"}) {
    recovery = std::string(json::from_json_text<api::ExportRecoveryKeyResponse>(ok(command))->recovery_key.view());
    secrets.push_back(recovery);
    // A slice of 24 characters from the middle also catches a key that was logged without its
    // beginning or end.
    secrets.push_back(recovery.substr(5, 24));
  }
  ok("change_encryption_password",
     request_args(R"({"current_password":"first-enc-pw-8812","new_password":"second-enc-pw-9923"})"));
  ok("unlock_with_recovery_key", request_args(R"({"recovery_key":")" + recovery + R"("})"));
  ok("change_password_after_recovery", request_args(R"({"new_password":"third-enc-pw-1034"})"));
  shell->vault().set_status({true, "Auto"});
  ok("enable_biometric_unlock");
  // Read between enabling and disabling, while the vault has the entry; value() would throw if it
  // were missing.
  secrets.push_back(shell->vault().entry(kVaultDomain, kVaultEntry).value());
  ok("biometric_unlock");
  ok("disable_biometric_unlock");
  ok("sign_out");

  const std::string text = capture.text();
  // An empty capture would pass the search below without proving anything, so a fair number of
  // records is required first.
  EXPECT_GT(capture.sink().records().size(), 20u);
  for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << "logged: " << secret;
}

}  // namespace
}  // namespace vm::desktop
