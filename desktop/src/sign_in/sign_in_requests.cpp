/*
 * Sends a sign-in's HTTP requests and serves the browser's redirect on the local listener.
 * serve_oauth_callback goes through incoming requests one at a time until one is the sign-in's own
 * redirect or the wait fails. SignInClient::send clears a request's secrets whatever the outcome.
 */
#include "sign_in/sign_in_requests.h"

namespace vm::desktop {

std::string io_text(std::error_code ec) { return make_io_cause(ec)->display(); }

std::expected<http::Response, std::string> SignInClient::send(http::Request request) const {
  auto reply = http_->send(request);
  // Wiped before the reply is looked at, so a failed send clears the token and body too.
  for (auto& h : request.headers) wipe_string(h.value);
  wipe_string(request.body);
  if (!reply) return std::unexpected(transport_cause(reply.error())->display());
  return std::move(*reply);
}

CommandResult<OAuthCallback> serve_oauth_callback(
    LoopbackListener listener, std::chrono::milliseconds limit, std::string_view provider,
    std::string_view callback_path, std::string_view expected_state,
    const std::function<CommandResult<OAuthCallback>(std::string_view target)>& check) {
  // Made once outside the loop, so all rounds share one listener and one limit.
  RequestLines requests(std::move(listener), limit);
  while (true) {
    auto request = requests.next();
    if (!request) {
      const auto& e = request.error();
      // Any other kind of error is reported as the timeout below.
      if (e.kind == LoopbackWaitError::Kind::Accept)
        return std::unexpected(command_error_from_string("Accept failed: " + e.system_text));
      return std::unexpected(
          command_error_from_string("Timed out waiting for " + std::string(provider) + " OAuth callback"));
    }
    auto target = request_target(request->request_line);
    if (!target) continue;
    // Another local program (or the browser asking for an icon) cannot end the sign-in.
    if (!is_own_redirect(*target, callback_path, expected_state)) {
      // Without a "?" the find gives npos and the whole target is compared. The write's outcome is
      // ignored, since a stray client that hangs up must not end the wait.
      bool callback = target->substr(0, target->find('?')) == callback_path;
      (void)request->connection.write_all(callback ? oauth_page_reply(kOAuthFailurePage) : oauth_not_found_reply());
      request->connection.shutdown();
      continue;
    }
    // The page tells the browser the outcome, so the query is checked first.
    auto result = check(*target);
    auto written = request->connection.write_all(oauth_page_reply(result ? kOAuthSuccessPage : kOAuthFailurePage));
    request->connection.shutdown();
    // A page that could not be sent replaces the result, even a successful one.
    if (!written)
      return std::unexpected(command_error_from_string("Failed to send response: " + io_text(written.error())));
    return result;
  }
}

http::Header bearer_header(const SecretText& token) { return http::bearer_authorization(token.view()); }

}  // namespace vm::desktop
