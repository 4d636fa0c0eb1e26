#pragma once
// The Microsoft sign-in of a OneDrive storage: the authorization-code flow of the Microsoft
// identity platform for a public client (no secret) with PKCE, a one-shot listener on
// 127.0.0.1 for the browser's redirect, the code exchanged for tokens, the account read from
// the OpenID Connect user info, and a check that the App Folder can be reached. Blocks the
// calling thread until the browser has come back, the wait has run out, or a step failed.
//
// Every failure is an Internal CommandError with a fixed text or a fixed prefix and the
// underlying error's text; it is logged as it is made.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/storage/onedrive/microsoft_endpoints.h"
#include "api_types/remote_storage.h"
#include "errors/error.h"
#include "runtime/thread_pool.h"
#include "shell/opener.h"
#include "sign_in/oauth_callback.h"
#include "sign_in/oauth_loopback.h"

namespace vm::desktop {

inline constexpr std::string_view kOneDriveRedirectPath = "/api/storage/onedrive/callback";

// The value of ONEDRIVE_REDIRECT_URI (nullptr when unset) when it is valid UTF-8, else
// "http://localhost/api/storage/onedrive/callback" (no port: any free one is used).
std::string default_onedrive_redirect_uri(const char* configured);

struct ResolvedRedirectUri {
  std::string scheme;                 // "http"
  std::string host;                   // "localhost" or "127.0.0.1"
  std::string path;                   // kOneDriveRedirectPath
  std::optional<std::uint16_t> port;  // none when the text had none, or had 80
};

// A plain-http loopback address on localhost or 127.0.0.1 with the callback path; query,
// fragment and user information are dropped. Port 0 is refused like a non-loopback address.
CommandResult<ResolvedRedirectUri> resolve_onedrive_redirect_uri(std::string_view configured);

// "{login_base}/{tenant}/oauth2/v2.0/authorize?client_id=...&response_type=code&
// redirect_uri=...&response_mode=query&scope=...&state=...&code_challenge=...&
// code_challenge_method=S256&prompt=select_account", every value form-urlencoded.
std::string build_microsoft_authorize_url(std::string_view login_base, std::string_view tenant,
                                          std::string_view client_id, std::string_view redirect_uri,
                                          std::string_view state, std::string_view code_challenge);

// Serves the browser's redirect on `listener` (closed afterwards; serve_oauth_callback):
// only a request for the callback path with `expected_state` ends the wait, with the success
// or the failure page; no such request within `limit`: "Timed out waiting for Microsoft
// OAuth callback".
CommandResult<OAuthCallback> wait_for_onedrive_oauth_callback(LoopbackListener listener, std::string expected_state,
                                                              std::chrono::milliseconds limit);

struct MicrosoftSignInOptions {
  MicrosoftEndpoints endpoints;
  std::chrono::milliseconds callback_wait{std::chrono::seconds(300)};
  // Where the wait for the browser runs; on the calling thread when none.
  ThreadPool* blocking_pool = nullptr;
};

// Signs in through `opener` (the default browser) and gives the storage's credentials: the
// client id as given, the tenant as onedrive_tenant_or_default made it, the new refresh
// token, the user info's "sub", and its "email" (else "preferred_username", else none).
CommandResult<api::OneDriveCredentials> authorize_onedrive(const Opener& opener, std::string_view client_id,
                                                           std::string_view tenant, std::string_view redirect_uri,
                                                           const MicrosoftSignInOptions& options = {});

}  // namespace vm::desktop
