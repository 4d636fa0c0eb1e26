/*
 * Plain value records that become the JSON bodies of account and session calls. Each struct is
 * paired with a record declaration that binds JSON keys to its members, and the list at the end
 * gathers them for the one compiled copy of their codecs. A session starts from the token pair in
 * LoginResponse; a later exchange sends RefreshTokenRequest and gets Tokens back. Nothing here
 * validates a name, an e-mail address or a code: the records only carry what they are given.
 */
#pragma once
// Sign-up, sign-in, token renewal and e-mail verification ("auth/..."). Passwords and tokens
// are SecretText: wiped when the record is dropped.
#include <string>

#include "api_types/json/json.h"
#include "api_types/secret_text.h"
#include "api_types/user.h"
#include "api_types/uuid.h"

namespace vm::api {

struct UserCreateRequest {
  std::string name;
  std::string email;
  SecretText password;
  bool operator==(const UserCreateRequest&) const = default;
};
// The key strings are the wire format and are written apart from the member names, so renaming a
// member leaves the JSON as it is, while changing a key breaks the exchange with the service.
VM_JSON_RECORD(UserCreateRequest, field("name", &Self::name), field("email", &Self::email),
               field("password", &Self::password))

struct UserCreateResponse {
  Uuid id;
  std::string name;
  std::string email;
  // Starts as false so that a record nobody has filled in does not claim a verified address.
  bool email_verified = false;
  bool operator==(const UserCreateResponse&) const = default;
};
VM_JSON_RECORD(UserCreateResponse, field("id", &Self::id), field("name", &Self::name), field("email", &Self::email),
               field("email_verified", &Self::email_verified))

// The window's sign-up form: an account, signed in at once when its e-mail counts as
// verified already.
struct SignupAndLoginRequest {
  std::string name;
  std::string email;
  SecretText password;
  bool operator==(const SignupAndLoginRequest&) const = default;
};
VM_JSON_RECORD(SignupAndLoginRequest, field("name", &Self::name), field("email", &Self::email),
               field("password", &Self::password))

struct SignupAndLoginResponse {
  Uuid user_id;
  // The one sign of which way the sign-up went, since this reply holds no tokens: false means the
  // e-mail still has to be verified.
  bool email_verified = false;
  bool operator==(const SignupAndLoginResponse&) const = default;
};
VM_JSON_RECORD(SignupAndLoginResponse, field("user_id", &Self::user_id), field("email_verified", &Self::email_verified))

struct LoginRequest {
  std::string email;
  SecretText password;
  bool operator==(const LoginRequest&) const = default;
};
VM_JSON_RECORD(LoginRequest, field("email", &Self::email), field("password", &Self::password))

struct LoginResponse {
  SecretText access_token;
  SecretText refresh_token;
  Uuid user_id;
  std::string name;
  std::string email;
  UserRole role = UserRole::User;  // when the key is absent
  bool encryption_setup_required = false;
  bool operator==(const LoginResponse&) const = default;
};
// Only role uses with_default: a reply without "role" keeps the member's initialiser,
// UserRole::User. The false of encryption_setup_required is merely its value before decoding, not
// a fallback for an absent key.
VM_JSON_RECORD(LoginResponse, field("access_token", &Self::access_token), field("refresh_token", &Self::refresh_token),
               field("user_id", &Self::user_id), field("name", &Self::name), field("email", &Self::email),
               with_default("role", &Self::role), field("encryption_setup_required", &Self::encryption_setup_required))

// The reply of "auth/refresh", and the pair the service client keeps.
struct Tokens {
  SecretText access_token;
  SecretText refresh_token;
  bool operator==(const Tokens&) const = default;
};
VM_JSON_RECORD(Tokens, field("access_token", &Self::access_token), field("refresh_token", &Self::refresh_token))

struct RefreshTokenRequest {
  SecretText refresh_token;
  bool operator==(const RefreshTokenRequest&) const = default;
};
VM_JSON_RECORD(RefreshTokenRequest, field("refresh_token", &Self::refresh_token))

struct VerifyEmailRequest {
  std::string email;
  // Text, not a number, so leading zeros survive: "004217" stays six characters, where an integer
  // would come out as 4217.
  std::string code;
  bool operator==(const VerifyEmailRequest&) const = default;
};
VM_JSON_RECORD(VerifyEmailRequest, field("email", &Self::email), field("code", &Self::code))

struct VerifyEmailResponse {
  std::string message;
  bool verified = false;
  bool operator==(const VerifyEmailResponse&) const = default;
};
VM_JSON_RECORD(VerifyEmailResponse, field("message", &Self::message), field("verified", &Self::verified))

struct ResendVerificationRequest {
  std::string email;
  bool operator==(const ResendVerificationRequest&) const = default;
};
VM_JSON_RECORD(ResendVerificationRequest, field("email", &Self::email))

struct ResendVerificationResponse {
  std::string message;
  bool operator==(const ResendVerificationResponse&) const = default;
};
VM_JSON_RECORD(ResendVerificationResponse, field("message", &Self::message))

// Compiled once, in auth.cpp.
#define VM_API_AUTH_CODECS                                                                                           \
  UserCreateRequest, UserCreateResponse, SignupAndLoginRequest, SignupAndLoginResponse, LoginRequest, LoginResponse, \
      Tokens, RefreshTokenRequest, VerifyEmailRequest, VerifyEmailResponse, ResendVerificationRequest,               \
      ResendVerificationResponse
VM_JSON_COMPILED(VM_API_AUTH_CODECS)

}  // namespace vm::api
