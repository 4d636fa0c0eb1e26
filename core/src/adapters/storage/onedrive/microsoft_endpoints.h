#pragma once
// Where the OneDrive adaptor and the Microsoft sign-in reach Microsoft: the identity
// platform's login host and Microsoft Graph. The defaults are Microsoft's production hosts;
// tests pass the loopback addresses of a double (the HTTP client accepts plain http only for
// loopback hosts). Trailing "/" characters of the base addresses do not matter.
#include <chrono>
#include <string>
#include <string_view>

namespace vm {

inline constexpr std::string_view kMicrosoftLoginBaseUrl = "https://login.microsoftonline.com";
inline constexpr std::string_view kMicrosoftGraphBaseUrl = "https://graph.microsoft.com/v1.0";
// Asked for at sign-in and with every refresh.
inline constexpr std::string_view kOneDriveOauthScope = "openid profile email offline_access Files.ReadWrite.AppFolder";

struct MicrosoftEndpoints {
  // "/{tenant}/oauth2/v2.0/authorize" and "/{tenant}/oauth2/v2.0/token"; no path of its own.
  std::string login_base_url{kMicrosoftLoginBaseUrl};
  // Graph with its version path; the user info "/oidc/userinfo" is on the same origin.
  std::string graph_base_url{kMicrosoftGraphBaseUrl};
  // A Graph transfer that moves no byte for this long has stalled and fails (tests shorten
  // it); there is no cap on a whole transfer.
  std::chrono::seconds stall_timeout{30};
};

}  // namespace vm
