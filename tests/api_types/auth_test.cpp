// Sign-up, sign-in, tokens and e-mail verification.
#include "api_types/auth.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

TEST(Records, AccountRecords) {
  // The quotes inside the password must come out escaped: pw "1" is written as pw \"1\".
  golden(UserCreateRequest{"Ann", "ann@example.org", SecretText("pw \"1\"")},
         R"({"name":"Ann","email":"ann@example.org","password":"pw \"1\""})");
  golden(UserCreateResponse{kA, "Ann", "ann@example.org", true},
         "{\"id\":" A_JSON ",\"name\":\"Ann\",\"email\":\"ann@example.org\",\"email_verified\":true}");
  golden(LoginRequest{"ann@example.org", SecretText("pw")}, R"({"email":"ann@example.org","password":"pw"})");
  // The role is written by its wire name, SUPER_ADMIN, and the account's id is under "user_id",
  // where UserCreateResponse uses "id".
  golden(LoginResponse{SecretText("at"), SecretText("rt"), kA, "Ann", "a@b", UserRole::SuperAdmin, true},
         "{\"access_token\":\"at\",\"refresh_token\":\"rt\",\"user_id\":" A_JSON
         ",\"name\":\"Ann\",\"email\":\"a@b\",\"role\":\"SUPER_ADMIN\",\"encryption_setup_required\":true}");
  golden(Tokens{SecretText("at"), SecretText("rt")}, R"({"access_token":"at","refresh_token":"rt"})");
  golden(RefreshTokenRequest{SecretText("rt")}, R"({"refresh_token":"rt"})");
  golden(VerifyEmailRequest{"a@b", "123456"}, R"({"email":"a@b","code":"123456"})");
  golden(VerifyEmailResponse{"done", false}, R"({"message":"done","verified":false})");
  golden(ResendVerificationRequest{"a@b"}, R"({"email":"a@b"})");
  // An empty message is still written, as "", not left out.
  golden(ResendVerificationResponse{""}, R"({"message":""})");

  // Left without a role and without its closing brace, so that each case below can append one
  // field and close the object.
  std::string login = "{\"access_token\":\"a\",\"refresh_token\":\"r\",\"user_id\":" A_JSON
                      ",\"name\":\"n\",\"email\":\"e\",\"encryption_setup_required\":false";
  // Closing the object at once leaves the role absent, which reads as UserRole::User.
  auto no_role = json::from_json_bytes<LoginResponse>(login + "}");
  ASSERT_TRUE(no_role);
  EXPECT_EQ(no_role->role, UserRole::User);
  // Each row gives a record type, an input and the expected outcome, "ok" or the exact error text.
  // A null role fails although an absent one has a default, and role names are matched with their
  // case. Unknown fields are skipped, even nested ones, but a repeated known field is an error. A
  // record may also come as an array in field order: ["m",true] fills message and verified, the
  // swapped pair fails on its first element, and a single element fails on length.
  examples({
      {as<LoginResponse>(), login + ",\"role\":\"ADMIN\"}",
       "unknown variant `ADMIN`, expected `USER` or `SUPER_ADMIN`"},
      {as<LoginResponse>(), login + ",\"role\":\"super_admin\"}",
       "unknown variant `super_admin`, expected `USER` or `SUPER_ADMIN`"},
      {as<LoginResponse>(), login + ",\"role\":null}", "expected value"},
      {as<LoginResponse>(), login + ",\"access_token\":\"a\"}", "duplicate field `access_token`"},
      {as<LoginResponse>(), login + ",\"id_token\":{\"x\":[1]}}", "ok"},
      {as<Tokens>(), R"({"access_token":"a"})", "missing field `refresh_token`"},
      {as<UserCreateResponse>(), "{\"id\":" A_JSON ",\"name\":\"n\",\"email\":\"e\",\"created_at\":1}",
       "missing field `email_verified`"},
      {as<VerifyEmailResponse>(), R"(["m",true])", "ok"},
      {as<VerifyEmailResponse>(), R"([true,"m"])", "invalid type: boolean `true`, expected a string"},
      {as<VerifyEmailResponse>(), R"(["m"])", "invalid length 1, expected struct VerifyEmailResponse with 2 elements"},
  });
}

}  // namespace
}  // namespace vm::api
