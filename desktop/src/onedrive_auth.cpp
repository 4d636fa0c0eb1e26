#include "onedrive_auth.h"

#include <cctype>
#include <memory>

#include "adapters/api/http_api_with_auth.h"
#include "adapters/http/http_client.h"
#include "adapters/onedrive/onedrive_paths.h"
#include "api_types/providers.h"
#include "domain/utf8.h"
#include "oauth_pkce.h"
#include "oauth_query.h"
#include "opener_error.h"

namespace vm::desktop {
namespace {

namespace records = api::onedrive_auth;

constexpr std::string_view kDefaultRedirectUri = "http://localhost/api/storage/onedrive/callback";
constexpr std::string_view kLoopbackOnly = "ONEDRIVE_REDIRECT_URI must be an http localhost loopback URI.";
constexpr std::string_view kSuccessPage =
    "<html><body><h2>Authorization successful!</h2><p>You can close this tab and return to Vaultmere.</p></body></html>";
constexpr std::string_view kFailurePage =
    "<html><body><h2>Authorization failed</h2><p>Return to Vaultmere and try again.</p></body></html>";

CommandError failure(std::string message) { return command_error_from_string(std::move(message)); }

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// A scheme followed by something other than "//" on a scheme that has no host form
// ("mailto:a@b"): a URL, but one without a host.
bool is_hostless_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  std::string scheme = lower(std::string(text.substr(0, colon)));
  for (std::string_view special : {"http", "https", "ws", "wss", "ftp", "file"})
    if (scheme == special) return false;
  return !text.substr(colon + 1).starts_with("//");
}

std::string bearer(const SecretText& token) { return "Bearer " + std::string(token.view()); }

// "Prefix: " and the body of a refused reply (empty when it cannot be read).
std::string refused(std::string_view prefix, const http::Response& reply) {
  return std::string(prefix) + reply_text(reply);
}

}  // namespace

std::string default_onedrive_redirect_uri(const char* configured) {
  if (configured && is_valid_utf8(configured)) return configured;
  return std::string(kDefaultRedirectUri);
}

CommandResult<ResolvedRedirectUri> resolve_onedrive_redirect_uri(std::string_view configured) {
  if (is_hostless_url(configured)) return std::unexpected(failure("ONEDRIVE_REDIRECT_URI must include a host"));
  auto url = http::parse_url_parts(configured);
  if (!url) {
    if (url.error() == "no scheme or host") return std::unexpected(failure("ONEDRIVE_REDIRECT_URI must include a host"));
    return std::unexpected(failure("Invalid ONEDRIVE_REDIRECT_URI: " + url.error()));
  }
  ResolvedRedirectUri out{url->scheme, url->host, url->path, url->port};
  // Port 0 would mean "any port" to a listener, but no browser can be sent there.
  if (out.scheme != "http" || (out.host != "localhost" && out.host != "127.0.0.1") || out.port == 0)
    return std::unexpected(failure(std::string(kLoopbackOnly)));
  if (out.path != kOneDriveRedirectPath)
    return std::unexpected(failure("ONEDRIVE_REDIRECT_URI path must be " + std::string(kOneDriveRedirectPath)));
  return out;
}

std::string build_microsoft_authorize_url(std::string_view login_base, std::string_view tenant,
                                          std::string_view client_id, std::string_view redirect_uri,
                                          std::string_view state, std::string_view code_challenge) {
  return without_trailing_slashes(login_base) + "/" + encode_query_value(tenant) + "/oauth2/v2.0/authorize" +
         "?client_id=" + encode_query_value(client_id) + "&response_type=code" +
         "&redirect_uri=" + encode_query_value(redirect_uri) + "&response_mode=query" +
         "&scope=" + encode_query_value(kOneDriveOauthScope) + "&state=" + encode_query_value(state) +
         "&code_challenge=" + encode_query_value(code_challenge) + "&code_challenge_method=S256&prompt=select_account";
}

CommandResult<OAuthCallback> parse_oauth_callback(std::string_view target, std::string_view expected_state) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::unexpected(failure("No query parameters in callback"));
  std::string_view query = target.substr(mark + 1);
  query = query.substr(0, query.find('?'));

  std::optional<std::string> code, state, error;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq);
      std::string_view value = piece.substr(eq + 1);
      if (name == "code") code = decode_query_value(value);
      else if (name == "state") state = decode_query_value(value);
      else if (name == "error") error = decode_query_value(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (error) return std::unexpected(failure("Microsoft authorization denied: " + *error));
  if (!code) return std::unexpected(failure("No authorization code in callback"));
  if (!state) return std::unexpected(failure("No state in callback"));
  if (*state != expected_state) return std::unexpected(failure("OAuth state mismatch — possible CSRF"));
  return OAuthCallback{std::move(*code), std::move(*state)};
}

CommandResult<void> write_oauth_result_page(LoopbackConnection& connection, bool success) {
  auto written = connection.write_all(html_page_reply(success ? kSuccessPage : kFailurePage));
  if (!written) return std::unexpected(failure("Failed to send response: " + socket_error_text(written.error())));
  return {};
}

CommandResult<OAuthCallback> wait_for_onedrive_oauth_callback(LoopbackListener listener, std::string expected_state,
                                                              std::chrono::milliseconds limit) {
  auto connection = listener.accept_one(limit);
  if (!connection) {
    switch (connection.error().kind) {
      case LoopbackWaitError::Kind::TimedOut:
        return std::unexpected(failure("Timed out waiting for Microsoft OAuth callback"));
      case LoopbackWaitError::Kind::Accept:
        return std::unexpected(failure("Accept failed: " + socket_error_text(connection.error().error)));
      case LoopbackWaitError::Kind::SetNonBlocking: break;
    }
    return std::unexpected(failure(socket_error_text(connection.error().error)));
  }
  auto read_limit = std::chrono::ceil<std::chrono::seconds>(limit);
  if (auto set = connection->set_read_timeout(std::max(read_limit, std::chrono::seconds(1))); !set)
    return std::unexpected(failure(socket_error_text(set.error())));

  auto line = connection->read_line();
  if (!line) return std::unexpected(failure("Failed to read request: " + socket_error_text(line.error())));
  if (!is_valid_utf8(*line)) return std::unexpected(failure("Failed to read request: stream did not contain valid UTF-8"));
  std::string_view rest = *line;
  auto next_token = [&]() -> std::string_view {
    std::size_t start = rest.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \t\r\n\v\f");
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return token;
  };
  next_token();  // the method does not matter
  std::string_view target = next_token();
  if (target.empty()) return std::unexpected(failure("Invalid HTTP request"));

  auto callback = parse_oauth_callback(target, expected_state);
  auto written = write_oauth_result_page(*connection, callback.has_value());
  connection->shutdown();
  listener.close();
  if (!written) return std::unexpected(std::move(written.error()));
  return callback;
}

CommandResult<api::OneDriveCredentials> authorize_onedrive(const Opener& opener, std::string_view client_id,
                                                           std::string_view tenant_configured,
                                                           std::string_view redirect_uri_configured,
                                                           const MicrosoftSignInOptions& options) {
  std::string tenant = onedrive_tenant_or_default(tenant_configured);
  auto resolved = resolve_onedrive_redirect_uri(redirect_uri_configured);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  SecretString verifier = make_code_verifier();
  std::string challenge = code_challenge_s256(verifier.view());
  std::string state = make_oauth_state();

  // Bound before the browser opens, so the redirect cannot come first.
  auto listener = LoopbackListener::bind(resolved->port.value_or(0));
  if (!listener)
    return std::unexpected(failure("Failed to bind local listener: " + socket_error_text(listener.error())));
  auto bound_port = listener->local_port();
  if (!bound_port) return std::unexpected(command_error_from_io(bound_port.error()));
  std::uint16_t port = resolved->port.value_or(*bound_port);
  std::string redirect_uri = resolved->scheme + "://" + resolved->host + ":" + std::to_string(port) + resolved->path;

  std::string login_base = without_trailing_slashes(options.endpoints.login_base_url);
  std::string authorize_url =
      build_microsoft_authorize_url(login_base, tenant, client_id, redirect_uri, state, challenge);
  if (auto opened = opener_error_to_command_error(opener.open_url(authorize_url)); !opened)
    return std::unexpected(std::move(opened.error()));

  CommandResult<OAuthCallback> callback = [&] {
    if (!options.blocking_pool)
      return wait_for_onedrive_oauth_callback(std::move(*listener), state, options.callback_wait);
    return options.blocking_pool
        ->spawn([l = std::move(*listener), s = state, limit = options.callback_wait]() mutable {
          return wait_for_onedrive_oauth_callback(std::move(l), std::move(s), limit);
        })
        .join();
  }();
  if (!callback) return std::unexpected(std::move(callback.error()));

  auto client = http::HttpClient::create({});
  if (!client) return std::unexpected(failure("Token exchange request failed: " + client.error().message));

  std::string token_body = encode_form({{"client_id", client_id},
                                        {"code", callback->code},
                                        {"redirect_uri", redirect_uri},
                                        {"grant_type", "authorization_code"},
                                        {"code_verifier", verifier.view()},
                                        {"scope", kOneDriveOauthScope}});
  http::Request token_request{.method = "POST",
                              .url = login_base + "/" + encode_query_value(tenant) + "/oauth2/v2.0/token",
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                              .body = std::move(token_body)};
  auto token_reply = (*client)->send(token_request);
  wipe_string(token_request.body);
  if (!token_reply)
    return std::unexpected(failure("Token exchange request failed: " + transport_cause(token_reply.error())->display()));
  if (!token_reply->ok()) return std::unexpected(failure(refused("Microsoft token exchange failed: ", *token_reply)));
  auto tokens = json::from_json_bytes<records::TokenResponse>(std::string_view(token_reply->body));
  wipe_string(token_reply->body);
  if (!tokens)
    return std::unexpected(failure("Failed to parse token response: " + decode_cause(tokens.error())->display()));
  if (!tokens->refresh_token)
    return std::unexpected(failure("No refresh token in response. Ensure offline_access is requested."));

  std::string authorization = bearer(tokens->access_token);
  // The user info is on Graph's host, outside its version path.
  auto graph_origin = http::url_origin(options.endpoints.graph_base_url);
  auto user_reply = (*client)->send({.method = "GET",
                                     .url = graph_origin.value_or(options.endpoints.graph_base_url) + "/oidc/userinfo",
                                     .headers = {{"Authorization", authorization}}});
  if (!user_reply) {
    wipe_string(authorization);
    return std::unexpected(failure("Failed to fetch Microsoft user info: " + transport_cause(user_reply.error())->display()));
  }
  if (!user_reply->ok()) {
    wipe_string(authorization);
    return std::unexpected(failure(refused("Microsoft user info request failed: ", *user_reply)));
  }
  auto user = json::from_json_bytes<records::MicrosoftUserInfo>(std::string_view(user_reply->body));
  if (!user) {
    wipe_string(authorization);
    return std::unexpected(failure("Failed to parse Microsoft user info: " + decode_cause(user.error())->display()));
  }

  auto folder_reply =
      (*client)->send({.method = "GET",
                       .url = without_trailing_slashes(options.endpoints.graph_base_url) + "/me/drive/special/approot",
                       .headers = {{"Authorization", authorization}}});
  wipe_string(authorization);
  if (!folder_reply)
    return std::unexpected(failure("Failed to verify OneDrive app folder: " + transport_cause(folder_reply.error())->display()));
  if (!folder_reply->ok()) return std::unexpected(failure(refused("OneDrive app folder verification failed: ", *folder_reply)));

  std::optional<std::string> email = user->email ? user->email : user->preferred_username;
  return api::OneDriveCredentials{.client_id = std::string(client_id),
                                  .tenant = std::move(tenant),
                                  .refresh_token = std::move(*tokens->refresh_token),
                                  .microsoft_user_id = std::move(user->sub),
                                  .microsoft_user_email = std::move(email)};
}

}  // namespace vm::desktop
