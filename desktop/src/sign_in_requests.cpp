/*
 * Sends a sign-in's HTTP requests and lets a single browser request decide the sign-in.
 * serve_oauth_callback takes one request line from the listener, hands its target to `check`,
 * shows the matching page and returns the outcome; there is no second round. Telling a genuine
 * redirect from another request is therefore left to `check`.
 */
#include "sign_in_requests.h"

namespace vm::desktop {

std::string io_text(std::error_code ec) { return make_io_cause(ec)->display(); }

std::expected<http::Response, std::string> SignInClient::send(http::Request request) const {
  auto reply = http_->send(request);
  // Runs ahead of the error return, so the bearer token and body are cleared on failure as well.
  for (auto& h : request.headers) wipe_string(h.value);
  wipe_string(request.body);
  if (!reply) return std::unexpected(transport_cause(reply.error())->display());
  return std::move(*reply);
}

CommandResult<OAuthCallback> serve_oauth_callback(
    LoopbackListener listener, std::chrono::milliseconds limit, std::string_view provider,
    const std::function<CommandResult<OAuthCallback>(std::string_view target)>& check) {
  auto request = wait_for_request_line(std::move(listener), limit);
  // Each kind of failure keeps its own text; only the timeout names the provider, the others carry
  // the system's text.
  if (!request) {
    const auto& e = request.error();
    switch (e.kind) {
      case LoopbackWaitError::Kind::TimedOut:
        return std::unexpected(
            command_error_from_string("Timed out waiting for " + std::string(provider) + " OAuth callback"));
      case LoopbackWaitError::Kind::Accept:
        return std::unexpected(command_error_from_string("Accept failed: " + e.system_text));
      case LoopbackWaitError::Kind::Read:
        return std::unexpected(command_error_from_string("Failed to read request: " + e.system_text));
    }
  }
  auto target = request_target(request->request_line);
  // Returns before any page is written, and `check` is not called.
  if (!target) return std::unexpected(command_error_from_string("Invalid HTTP request"));
  // The page tells the browser the outcome, so the query is checked first.
  auto result = check(*target);
  auto written = request->connection.write_all(oauth_page_reply(result ? kOAuthSuccessPage : kOAuthFailurePage));
  request->connection.shutdown();
  // Tested before the result is returned, so a failed write hides the outcome of `check`, success
  // or error.
  if (!written) return std::unexpected(command_error_from_string("Failed to send response: " + io_text(written.error())));
  return result;
}

http::Header bearer_header(const SecretText& token) { return {"Authorization", "Bearer " + std::string(token.view())}; }

}  // namespace vm::desktop
