/*
 * Runs the Microsoft browser sign-in from the configured redirect address to the finished OneDrive
 * credentials. authorize_onedrive drives it in one pass: it resolves the address, makes the PKCE
 * values, binds the listener, opens the authorize URL, waits for the callback, then trades the
 * code for tokens and reads the account with them. A failed step returns its error at once and no
 * later step runs. The redirect URI, tenant and PKCE values are made once and serve both sides of
 * the browser visit, because the token request has to match the authorize request.
 */
#include "sign_in/onedrive_auth.h"

#include <cctype>

#include "adapters/http/http_client.h"
#include "adapters/http/url.h"
#include "adapters/storage/onedrive/onedrive_paths.h"
#include "api_types/providers.h"
#include "domain/utf8.h"
#include "sign_in/oauth_pkce.h"
#include "sign_in/opener_error.h"
#include "sign_in/sign_in_requests.h"

namespace vm::desktop {
namespace {

namespace records = api::onedrive_auth;

constexpr std::string_view kDefaultRedirectUri = "http://localhost/api/storage/onedrive/callback";
constexpr std::string_view kLoopbackOnly = "ONEDRIVE_REDIRECT_URI must be an http localhost loopback URI.";

CommandError failure(std::string message) { return command_error_from_string(std::move(message)); }

// Lets a base URL be configured with or without a final slash, as its users append paths that
// begin with one; "a//" becomes "a", and a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// A scheme followed by something other than "//" on a scheme that has no host form
// ("mailto:a@b"): a URL, but one without a host.
bool is_hostless_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // These schemes are left to parse_url_parts even without the slashes, as in "http:x". The scheme
  // was lowercased above, so "HTTP" matches too.
  for (std::string_view special : {"http", "https", "ws", "wss", "ftp", "file"})
    if (scheme == special) return false;
  return !text.substr(colon + 1).starts_with("//");
}

// The App Folder check needs the status only.
CommandResult<void> check_app_folder(const SignInClient& client, const MicrosoftEndpoints& endpoints,
                                     const SecretText& access_token) {
  auto reply = client.send({.url = without_trailing_slashes(endpoints.graph_base_url) + "/me/drive/special/approot",
                            .headers = {bearer_header(access_token)}});
  if (!reply) return std::unexpected(failure("Failed to verify OneDrive app folder: " + reply.error()));
  if (!reply->ok()) return std::unexpected(failure("OneDrive app folder verification failed: " + reply_text(*reply)));
  return {};
}

}  // namespace

std::string default_onedrive_redirect_uri(const char* configured) {
  if (configured && is_valid_utf8(configured)) return configured;
  return std::string(kDefaultRedirectUri);
}

CommandResult<ResolvedRedirectUri> resolve_onedrive_redirect_uri(std::string_view configured) {
  // Asked before parsing, so that a URL without a host gets its own message rather than the
  // parser's or the loopback one.
  if (is_hostless_url(configured)) return std::unexpected(failure("ONEDRIVE_REDIRECT_URI must include a host"));
  auto url = http::parse_url_parts(configured);
  if (!url) return std::unexpected(failure("Invalid ONEDRIVE_REDIRECT_URI: " + url.error()));
  ResolvedRedirectUri out{url->scheme, url->host, url->path, url->port};
  // Port 0 would mean "any port" to a listener, but no browser can be sent there.
  if (out.scheme != "http" || (out.host != "localhost" && out.host != "127.0.0.1") || out.port == 0)
    return std::unexpected(failure(std::string(kLoopbackOnly)));
  // Compared whole, because serve_oauth_callback later matches the browser's request against the
  // same constant; another path would leave the redirect unrecognised until the wait ran out.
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

CommandResult<OAuthCallback> wait_for_onedrive_oauth_callback(LoopbackListener listener, std::string expected_state,
                                                              std::chrono::milliseconds limit) {
  // The state is used twice: serve_oauth_callback passes over requests that lack it, and
  // parse_oauth_callback gets it again for the one that ends the wait. The lambda may hold it by
  // reference because this call returns only after the wait is over.
  return serve_oauth_callback(std::move(listener), limit, "Microsoft", kOneDriveRedirectPath, expected_state,
                              [&](std::string_view target) { return parse_oauth_callback(target, expected_state); });
}

CommandResult<api::OneDriveCredentials> authorize_onedrive(const Opener& opener, std::string_view client_id,
                                                           std::string_view tenant_configured,
                                                           std::string_view redirect_uri_configured,
                                                           const MicrosoftSignInOptions& options) {
  // Settled once, so the authorize URL, the token URL and the returned credentials all carry the
  // same tenant.
  std::string tenant = onedrive_tenant_or_default(tenant_configured);
  auto resolved = resolve_onedrive_redirect_uri(redirect_uri_configured);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  PkceValues pkce = make_pkce_values();

  // Bound before the browser opens, so the redirect cannot come first.
  auto listener = LoopbackListener::bind(resolved->port.value_or(0));
  if (!listener) return std::unexpected(failure("Failed to bind local listener: " + io_text(listener.error())));
  auto bound_port = listener->local_port();
  if (!bound_port) return std::unexpected(command_error_from_io(bound_port.error()));
  // A configured port is kept; otherwise the bound one is used, so a URI without a port on a
  // listener that got 50123 goes out with ":50123" after its host. An explicit port 80 arrives
  // here as none and is treated the same way.
  std::uint16_t port = resolved->port.value_or(*bound_port);
  // Built from the resolved parts, so a configured query or fragment does not reach Microsoft. The
  // same string goes into the token request, where OAuth demands the redirect URI of the authorize
  // request.
  std::string redirect_uri = resolved->scheme + "://" + resolved->host + ":" + std::to_string(port) + resolved->path;

  std::string login_base = without_trailing_slashes(options.endpoints.login_base_url);
  // Only the challenge and the state leave now; the verifier stays here until the token request,
  // where the server hashes it and compares the result with the challenge.
  std::string authorize_url =
      build_microsoft_authorize_url(login_base, tenant, client_id, redirect_uri, pkce.state, pkce.code_challenge);
  if (auto opened = opener_error_to_command_error(opener.open_url(authorize_url)); !opened)
    return std::unexpected(std::move(opened.error()));

  // join() waits for the pool's task, so the caller blocks with or without a pool; the pool only
  // changes which thread serves the redirect.
  CommandResult<OAuthCallback> callback = [&] {
    if (!options.blocking_pool)
      return wait_for_onedrive_oauth_callback(std::move(*listener), pkce.state, options.callback_wait);
    // The task owns the listener and its own copy of the state, and is mutable so that both can be
    // moved on into the wait.
    return options.blocking_pool
        ->spawn([l = std::move(*listener), s = pkce.state, limit = options.callback_wait]() mutable {
          return wait_for_onedrive_oauth_callback(std::move(l), std::move(s), limit);
        })
        .join();
  }();
  if (!callback) return std::unexpected(std::move(callback.error()));

  auto http = http::HttpClient::create({});
  if (!http) return std::unexpected(failure("Token exchange request failed: " + http.error().message));
  SignInClient client(std::move(*http));

  std::vector<std::pair<std::string, std::string>> form{{"client_id", std::string(client_id)},
                                                        {"code", std::string(callback->code.view())},
                                                        {"redirect_uri", redirect_uri},
                                                        {"grant_type", "authorization_code"},
                                                        {"code_verifier", std::string(pkce.code_verifier.view())},
                                                        {"scope", std::string(kOneDriveOauthScope)}};
  http::Request token_request{.method = "POST",
                              .url = login_base + "/" + encode_query_value(tenant) + "/oauth2/v2.0/token",
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                              .body = http::form_encode(form)};
  // form_encode has already put the values into the body, so the form's plain strings, the code
  // and the verifier among them, can go. The body itself is wiped by SignInClient::send.
  for (auto& [name, value] : form) wipe_string(value);
  auto tokens = fetch_json<records::TokenResponse>(
      client, std::move(token_request),
      "Token exchange request failed: ", "Microsoft token exchange failed: ", "Failed to parse token response: ");
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // An answer without a refresh token is a failure even if the access token works, since the
  // credentials returned below carry the refresh token and not the access token. Checked before
  // the two Graph requests are spent.
  if (!tokens->refresh_token)
    return std::unexpected(failure("No refresh token in response. Ensure offline_access is requested."));

  // The user info is on Graph's host, outside its version path.
  auto graph_origin = http::url_origin(options.endpoints.graph_base_url);
  // If no origin can be taken from the Graph base, the base itself is used, path included.
  auto user = fetch_json<records::MicrosoftUserInfo>(
      client,
      {.url = graph_origin.value_or(options.endpoints.graph_base_url) + "/oidc/userinfo",
       .headers = {bearer_header(tokens->access_token)}},
      "Failed to fetch Microsoft user info: ", "Microsoft user info request failed: ",
      "Failed to parse Microsoft user info: ");
  if (!user) return std::unexpected(std::move(user.error()));
  // The last gate: when the App Folder cannot be reached, the new refresh token is not handed out
  // although the account was read.
  if (auto folder = check_app_folder(client, options.endpoints, tokens->access_token); !folder)
    return std::unexpected(std::move(folder.error()));

  // With neither claim present the sign-in still succeeds, just without an email.
  std::optional<std::string> email = user->email ? user->email : user->preferred_username;
  return api::OneDriveCredentials{.client_id = std::string(client_id),
                                  .tenant = std::move(tenant),
                                  .refresh_token = std::move(*tokens->refresh_token),
                                  .microsoft_user_id = std::move(user->sub),
                                  .microsoft_user_email = std::move(email)};
}

}  // namespace vm::desktop
