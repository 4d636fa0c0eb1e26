// The built-in Google OAuth client. The values come from the build (never from the sources):
// see VAULTMERE_GOOGLE_CLIENT_ID and VAULTMERE_GOOGLE_CLIENT_SECRET in desktop/CMakeLists.txt.
#include "sign_in/google_auth.h"

#ifndef VAULTMERE_GOOGLE_CLIENT_ID
#define VAULTMERE_GOOGLE_CLIENT_ID ""
#endif
#ifndef VAULTMERE_GOOGLE_CLIENT_SECRET
#define VAULTMERE_GOOGLE_CLIENT_SECRET ""
#endif

namespace vm::desktop {

std::string_view builtin_google_client_id() { return VAULTMERE_GOOGLE_CLIENT_ID; }
std::string_view builtin_google_client_secret() { return VAULTMERE_GOOGLE_CLIENT_SECRET; }

}  // namespace vm::desktop
