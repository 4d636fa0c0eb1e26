#pragma once
// The Google sign-in of a Google Drive storage: OAuth 2.0 authorization code with PKCE and a
// loopback redirect, the account's identity, and the Drive folder "Vaultmere Backups" under
// which the storage keeps its folders. Every failure is an Internal CommandError whose
// message says which step failed.
#include <chrono>
#include <string>
#include <string_view>

#include "adapters/storage/google_drive/google_endpoints.h"
#include "api_types/remote_storage.h"
#include "domain/secret.h"
#include "errors/error.h"
#include "shell/opener.h"
#include "sign_in/oauth_callback.h"
#include "sign_in/oauth_loopback.h"

namespace vm::desktop {

// The OAuth client built into the program: settings of the build (the CMake cache variables
// VAULTMERE_GOOGLE_CLIENT_ID and VAULTMERE_GOOGLE_CLIENT_SECRET), empty unless given when
// configuring. The storage commands use them when GOOGLE_CLIENT_ID / GOOGLE_CLIENT_SECRET are
// unset.
std::string_view builtin_google_client_id();
std::string_view builtin_google_client_secret();

struct GoogleSignInOptions {
  GoogleEndpoints endpoints;
  // The longest wait for the browser's redirect.
  std::chrono::milliseconds callback_limit{std::chrono::seconds(300)};
};

// One complete sign-in: opens the consent page with `opener`, waits for the redirect to
// http://localhost:{port}/callback, exchanges the code, reads the user info and finds or
// creates "Vaultmere Backups" at the top of the Drive. Returns all six credential fields,
// the client id and secret exactly as given. An empty client id or secret is refused before
// anything is opened.
CommandResult<api::GoogleDriveCredentials> authorize_google_drive(const Opener& opener, std::string_view client_id,
                                                                  std::string_view client_secret,
                                                                  const GoogleSignInOptions& options = {});

inline constexpr std::string_view kGoogleCallbackPath = "/callback";

// The browser's redirect on the sign-in's listener (serve_oauth_callback): only a request
// for /callback with `expected_state` ends the wait, with the success page (or the failure
// page when its query fails the checks); the wait ends after `limit`.
CommandResult<OAuthCallback> handle_google_oauth_callback(LoopbackListener listener, std::string expected_state,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(300));

}  // namespace vm::desktop
