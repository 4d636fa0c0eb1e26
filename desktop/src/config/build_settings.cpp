#include "config/build_settings.h"

namespace vm::desktop::config {
// Defined by desktop/CMakeLists.txt from the cache.
const char* const kUpdaterEndpoint = VAULTMERE_UPDATER_ENDPOINT;
const char* const kUpdaterPublicKey = VAULTMERE_UPDATER_PUBKEY;
const char* const kBuildName = VAULTMERE_BUILD_NAME;
}  // namespace vm::desktop::config
