#pragma once
// What a sign-in makes of the browser's redirect: whether a request is the redirect that
// ends its wait, and the query checks of each provider. Texts only: the receivers that read
// them off the listener are serve_oauth_callback's.
#include <string_view>

#include "errors/error.h"
#include "sign_in/oauth_loopback.h"

namespace vm::desktop {

// Whether a request target is for `callback_path` and carries `expected_state`.
bool is_own_redirect(std::string_view target, std::string_view callback_path, std::string_view expected_state);

// Google: "code" and "state" (the last of each counts, decoded), "error" only when no code
// came; the state must match exactly.
CommandResult<OAuthCallback> parse_google_oauth_callback(std::string_view target, std::string_view expected_state);

// Microsoft: "error" (even empty) is a refusal; then "code" and "state" must be there and
// the state must equal `expected_state` byte for byte.
CommandResult<OAuthCallback> parse_oauth_callback(std::string_view target, std::string_view expected_state);

}  // namespace vm::desktop
