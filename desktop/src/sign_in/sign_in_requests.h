#pragma once
// The few HTTP requests of a browser sign-in (token exchange, user info, a folder check),
// shared by the Google and Microsoft sign-ins. Failures become Internal CommandErrors whose
// message is the step's prefix and the underlying text.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "adapters/http/http_client.h"
#include "adapters/http/reply_text.h"
#include "api_types/json/json.h"
#include "api_types/secret_text.h"
#include "errors/error.h"
#include "sign_in/oauth_callback.h"
#include "sign_in/oauth_loopback.h"

namespace vm::desktop {

// The system's text of an I/O error: "... (os error N)".
std::string io_text(std::error_code ec);

// The redirect that ends a sign-in's wait: a request for `callback_path` whose query carries
// `expected_state` (its last "state", decoded). Its target is checked with `check`, whose
// result ends the wait after the success or the failure page. Every other request is
// answered and the wait goes on: another path gets 404, the callback path without the
// state the failure page, a line without a target nothing. No such redirect within `limit`:
// "Timed out waiting for {provider} OAuth callback".
CommandResult<OAuthCallback> serve_oauth_callback(
    LoopbackListener listener, std::chrono::milliseconds limit, std::string_view provider,
    std::string_view callback_path, std::string_view expected_state,
    const std::function<CommandResult<OAuthCallback>(std::string_view target)>& check);

// Sends one request; its headers (a bearer token) and body (a code or a secret) are wiped
// once sent. The HTTP client's text when no reply came.
class SignInClient {
 public:
  explicit SignInClient(std::shared_ptr<http::HttpClient> http) : http_(std::move(http)) {}
  std::expected<http::Response, std::string> send(http::Request request) const;

 private:
  std::shared_ptr<http::HttpClient> http_;
};

http::Header bearer_header(const SecretText& token);

// Sends, then decodes a 2xx reply as T. `sending` prefixes a request that got no reply,
// `refused` a reply outside 200-299 (with its body), `parsing` a reply that does not decode.
template <json::Encodable T>
CommandResult<T> fetch_json(const SignInClient& client, http::Request request, std::string_view sending,
                            std::string_view refused, std::string_view parsing) {
  auto reply = client.send(std::move(request));
  if (!reply) return std::unexpected(command_error_from_string(std::string(sending) + reply.error()));
  if (!reply->ok()) return std::unexpected(command_error_from_string(std::string(refused) + reply_text(*reply)));
  auto value = json::from_json_bytes<T>(reply->body);
  wipe_string(reply->body);
  if (!value) return std::unexpected(command_error_from_string(std::string(parsing) + value.error().to_string()));
  return std::move(*value);
}

}  // namespace vm::desktop
