#pragma once
// Where the Google Drive adaptor and the Google sign-in reach Google: base addresses
// ("scheme://host[:port]", no trailing "/") of the host roles. The defaults are Google's
// production hosts; tests pass the loopback addresses of a double (the HTTP client accepts
// plain http only for loopback hosts).
#include <chrono>
#include <string>

namespace vm {

struct GoogleEndpoints {
  // The consent page "/o/oauth2/v2/auth", opened in the browser.
  std::string accounts_base = "https://accounts.google.com";
  // The OAuth 2.0 token endpoint "/token".
  std::string oauth_token_base = "https://oauth2.googleapis.com";
  // Drive "/drive/v3/files" and "/upload/drive/v3/files", user info "/oauth2/v1/userinfo",
  // and the host of the scope URLs.
  std::string api_base = "https://www.googleapis.com";
  // A Drive transfer that moves no byte for this long has stalled and fails (tests shorten it).
  std::chrono::seconds stall_timeout{30};
};

}  // namespace vm
