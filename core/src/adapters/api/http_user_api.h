#pragma once
// The area client of auth/: sign-up, e-mail verification, a new verification code and
// sign-in. None of them carries a token. The first three are plain requests (reply read as
// text, an undecodable body reported with the body); sign-in reads its reply as bytes and,
// on success, stores the reply's token pair for every area client before it returns.
#include "adapters/api/area_client.h"
#include "api_types/auth.h"

namespace vm {

class HttpUserApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  ApiResult<api::UserCreateResponse> signup(const api::UserCreateRequest& request) const;
  ApiResult<api::VerifyEmailResponse> verify_email(const api::VerifyEmailRequest& request) const;
  ApiResult<api::ResendVerificationResponse> resend_verification(const api::ResendVerificationRequest& request) const;
  // A reply that does not decode is the transport kind; a failed sign-in leaves the stored
  // pair as it was.
  ApiResult<api::LoginResponse> login(const api::LoginRequest& request) const;

 private:
  template <json::Encodable T, json::Encodable R>
  ApiResult<T> send_plain(std::string_view path, const R& body) const;
};

}  // namespace vm
