/*
 * Signs a user in to Google Drive with the OAuth authorization code flow and PKCE, and returns the
 * credentials for the storage. authorize_google_drive leads: it binds a loopback listener, sends
 * the browser to the consent page with that listener's port in the redirect address, waits for the
 * callback and exchanges its code for tokens. The access token then serves to look up the account
 * and to find or create the backup folder. Each step needs what an earlier one produced, and the
 * first failure ends the sign-in with its own error text.
 */
#include "sign_in/google_auth.h"

#include "adapters/http/http_client.h"
#include "adapters/http/reply_text.h"
#include "adapters/http/url.h"
#include "api_types/json/json.h"
#include "api_types/providers.h"
#include "log/log.h"
#include "sign_in/oauth_pkce.h"
#include "sign_in/sign_in_requests.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kGoogleAuthLog = "desktop_lib::google_auth";
constexpr std::string_view kFolderName = "Vaultmere Backups";
constexpr std::string_view kFolderMimeType = "application/vnd.google-apps.folder";
// Repeats the folder name and type of the constants above, and must change together with them:
// otherwise the search would miss the folder that creation makes, and each sign-in would add
// another. A folder in the trash does not count as found.
constexpr std::string_view kFolderSearch =
    "name = 'Vaultmere Backups' and mimeType = 'application/vnd.google-apps.folder' and trashed = false";

// Google's replies as the sign-in reads them; members not named are skipped.
using api::google_auth::CreateFileResponse;
using api::google_auth::FileListResponse;
using api::google_auth::GoogleUserInfo;
using api::google_auth::TokenResponse;

// Lets a base address be given with or without a slash at its end, since the callers append paths
// that begin with one: "host//" becomes "host".
std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string authorization_url(const GoogleEndpoints& e, std::string_view client_id, std::string_view redirect_uri,
                              const PkceValues& pkce) {
  // The drive.file scope covers only files this client created or was given, so the folder search
  // does not see a folder of the same name that the user made by hand.
  std::string scope = without_trailing_slash(e.api_base) + "/auth/drive.file openid email";
  // access_type=offline asks for a refresh token, and prompt=consent makes Google issue one again
  // on a repeated sign-in; the sign-in fails without it. Only the challenge is sent here, and the
  // verifier follows with the code in the token request.
  return without_trailing_slash(e.accounts_base) + "/o/oauth2/v2/auth?client_id=" + encode_query_value(client_id) +
         "&redirect_uri=" + encode_query_value(redirect_uri) +
         "&response_type=code&scope=" + encode_query_value(scope) +
         "&access_type=offline&prompt=consent&code_challenge=" + encode_query_value(pkce.code_challenge) +
         "&code_challenge_method=S256&state=" + encode_query_value(pkce.state);
}

CommandResult<std::string> find_or_create_root_folder(const SignInClient& client, const GoogleEndpoints& e,
                                                      const SecretText& access_token) {
  std::string files = without_trailing_slash(e.api_base) + "/drive/v3/files";
  auto found = fetch_json<FileListResponse>(
      client,
      {.url = files + "?" + http::form_encode({{"q", std::string(kFolderSearch)}, {"fields", "files(id)"}}),
       .headers = {bearer_header(access_token)}},
      "Drive folder search failed: ", "Drive folder search failed: ", "Failed to parse folder search: ");
  if (!found) return std::unexpected(std::move(found.error()));
  // A missing list and an empty one both mean that there is no folder; of several, the first in
  // the reply is taken.
  if (found->files && !found->files->empty()) {
    std::string id = std::move(found->files->front().id);
    log::info(kGoogleAuthLog, "Found existing Vaultmere Backups folder: " + id);
    return id;
  }
  json::Writer w;
  w.begin_object();
  w.key("mimeType");
  w.string_value(kFolderMimeType);
  w.key("name");
  w.string_value(kFolderName);
  w.end_object();
  auto created = fetch_json<CreateFileResponse>(
      client,
      {.method = "POST",
       .url = files,
       .headers = {bearer_header(access_token), {"Content-Type", "application/json"}},
       .body = w.take()},
      "Drive folder creation failed: ", "Drive folder creation failed: ", "Failed to parse folder creation: ");
  if (!created) return std::unexpected(std::move(created.error()));
  log::info(kGoogleAuthLog, "Created Vaultmere Backups folder: " + created->id);
  return std::move(created->id);
}

}  // namespace

CommandResult<OAuthCallback> handle_google_oauth_callback(LoopbackListener listener, std::string expected_state,
                                                          std::chrono::milliseconds limit) {
  return serve_oauth_callback(
      std::move(listener), limit, "Google", kGoogleCallbackPath, expected_state,
      [&](std::string_view target) { return parse_google_oauth_callback(target, expected_state); });
}

CommandResult<api::GoogleDriveCredentials> authorize_google_drive(const Opener& opener, std::string_view client_id,
                                                                  std::string_view client_secret,
                                                                  const GoogleSignInOptions& options) {
  if (client_id.empty())
    return std::unexpected(command_error_from_string(
        "Google sign-in is not configured: no OAuth client id (set GOOGLE_CLIENT_ID, or build with "
        "VAULTMERE_GOOGLE_CLIENT_ID)"));
  if (client_secret.empty())
    return std::unexpected(command_error_from_string(
        "Google sign-in is not configured: no OAuth client secret (set GOOGLE_CLIENT_SECRET, or build with "
        "VAULTMERE_GOOGLE_CLIENT_SECRET)"));
  const GoogleEndpoints& e = options.endpoints;

  PkceValues pkce = make_pkce_values();
  // Port 0 lets the system choose a free port. The listener is bound before the browser opens,
  // because the redirect address needs the port and the callback needs something to answer it.
  auto listener = LoopbackListener::bind(0);
  if (!listener)
    return std::unexpected(command_error_from_string("Failed to bind local listener: " + io_text(listener.error())));
  auto port = listener->local_port();
  if (!port) return std::unexpected(command_error_from_io(port.error()));
  // Built once and used twice: the token request must repeat the redirect address of the
  // authorization request exactly, or the exchange is refused.
  std::string redirect_uri = "http://localhost:" + std::to_string(*port) + std::string(kGoogleCallbackPath);

  if (auto opened = opener.open_url(authorization_url(e, client_id, redirect_uri, pkce)); !opened)
    return std::unexpected(command_error_from_string("Failed to open browser: " + opened.error()));

  auto callback = handle_google_oauth_callback(std::move(*listener), pkce.state, options.callback_limit);
  if (!callback) return std::unexpected(std::move(callback.error()));

  // A few small requests: a total limit keeps a silent server from holding the sign-in.
  auto http = http::HttpClient::create({.total_timeout = std::chrono::seconds(60)});
  if (!http)
    return std::unexpected(command_error_from_string("Token exchange request failed: " + http.error().message));
  SignInClient client(std::move(*http));

  std::vector<std::pair<std::string, std::string>> form{
      {"code", std::string(callback->code.view())},  {"client_id", std::string(client_id)},
      {"client_secret", std::string(client_secret)}, {"redirect_uri", redirect_uri},
      {"grant_type", "authorization_code"},          {"code_verifier", std::string(pkce.code_verifier.view())}};
  http::Request token_request{.method = "POST",
                              .url = without_trailing_slash(e.oauth_token_base) + "/token",
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                              .body = http::form_encode(form)};
  // The encoded body already holds its own copy, so the plain values, among them the code, the
  // client secret and the verifier, are wiped here; any earlier and the body would be built from
  // wiped strings.
  for (auto& [name, value] : form) wipe_string(value);
  auto tokens = fetch_json<TokenResponse>(client, std::move(token_request), "Token exchange request failed: ",
                                          "Token exchange failed: ", "Failed to parse token response: ");
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // An access token alone expires soon and could not be renewed, so a reply without a refresh
  // token ends the sign-in although the exchange itself succeeded.
  if (!tokens->refresh_token)
    return std::unexpected(command_error_from_string("No refresh token in response — ensure prompt=consent"));

  auto user = fetch_json<GoogleUserInfo>(
      client,
      {.url = without_trailing_slash(e.api_base) + "/oauth2/v1/userinfo",
       .headers = {bearer_header(tokens->access_token)}},
      "Failed to fetch Google userinfo: ", "Google userinfo request failed: ", "Failed to parse Google userinfo: ");
  if (!user) return std::unexpected(std::move(user.error()));
  // Which account it was is personal data: the log says only that one signed in.
  log::info(kGoogleAuthLog, "Google account signed in");

  // Done after the account lookup, so that a sign-in that fails there leaves no new folder behind.
  auto root = find_or_create_root_folder(client, e, tokens->access_token);
  if (!root) return std::unexpected(std::move(root.error()));

  // The access token is not part of the result; the refresh token is what later sessions obtain
  // new ones with.
  return api::GoogleDriveCredentials{std::string(client_id), SecretText(client_secret), *tokens->refresh_token,
                                     std::move(*root),       std::move(user->id),       std::move(user->email)};
}

}  // namespace vm::desktop
