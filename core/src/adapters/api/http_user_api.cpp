/*
 * Builds the account requests by hand on the shared connection instead of using the area helpers,
 * so that each method holds the request itself and can wipe its body after sending. Sign-in takes
 * a path of its own, because it reads the reply differently and stores the tokens.
 */
#include "adapters/api/http_user_api.h"

namespace vm {

// Defined in this source file, so only code here can instantiate it.
template <json::Encodable T, json::Encodable R>
ApiResult<T> HttpUserApi::send_plain(std::string_view path, const R& body) const {
  auto url = connection_.join_api_url(path);
  if (!url) return std::unexpected(std::move(url.error()));
  http::Request request = HttpApiWithAuth::post_json(std::move(*url), body);
  auto reply = connection_.send<T>(request);
  // The sign-up body holds the password.
  wipe_string(request.body);
  // The wipe comes before this return, so a failed request is covered too.
  return reply;
}

ApiResult<api::UserCreateResponse> HttpUserApi::signup(const api::UserCreateRequest& request) const {
  return send_plain<api::UserCreateResponse>("auth/signup", request);
}

ApiResult<api::VerifyEmailResponse> HttpUserApi::verify_email(const api::VerifyEmailRequest& request) const {
  return send_plain<api::VerifyEmailResponse>("auth/verify-email", request);
}

ApiResult<api::ResendVerificationResponse> HttpUserApi::resend_verification(
    const api::ResendVerificationRequest& request) const {
  return send_plain<api::ResendVerificationResponse>("auth/resend-verification", request);
}

ApiResult<api::LoginResponse> HttpUserApi::login(const api::LoginRequest& request) const {
  auto url = connection_.join_api_url("auth/login");
  if (!url) return std::unexpected(std::move(url.error()));
  http::Request post = HttpApiWithAuth::post_json(std::move(*url), request);
  auto reply = connection_.send_reading_bytes<api::LoginResponse>(post);
  // Wiped before the reply is checked, or a failed sign-in would leave the password in the freed
  // buffer.
  wipe_string(post.body);
  if (!reply) return reply;
  // The tokens are copied, not moved, because the caller still receives them in the reply.
  connection_.store_tokens({reply->access_token, reply->refresh_token});
  return reply;
}

}  // namespace vm
