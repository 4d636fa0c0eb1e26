// The built-in Microsoft application id. The value comes from the build (never from the
// sources): see VAULTMERE_ONEDRIVE_CLIENT_ID in desktop/CMakeLists.txt.
#include "commands/credentials/onedrive_client_build.h"

#ifndef VAULTMERE_ONEDRIVE_CLIENT_ID
#define VAULTMERE_ONEDRIVE_CLIENT_ID ""
#endif

namespace vm::desktop {

std::string_view builtin_onedrive_client_id() { return VAULTMERE_ONEDRIVE_CLIENT_ID; }

}  // namespace vm::desktop
