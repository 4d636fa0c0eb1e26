// The updater's settings of this build. The values come from the build (never from the
// sources): see VAULTMERE_UPDATER_ENDPOINT and VAULTMERE_UPDATER_PUBKEY in
// desktop/CMakeLists.txt. Left empty, updates answer that they are not configured.
#include "shell/updater.h"
#include "version.h"

#ifndef VAULTMERE_UPDATER_ENDPOINT
#define VAULTMERE_UPDATER_ENDPOINT ""
#endif
#ifndef VAULTMERE_UPDATER_PUBKEY
#define VAULTMERE_UPDATER_PUBKEY ""
#endif

namespace vm::desktop {

UpdaterSetup built_in_updater_setup() {
  return {.settings = {.endpoint = VAULTMERE_UPDATER_ENDPOINT, .pubkey = VAULTMERE_UPDATER_PUBKEY},
          .current_version = kVersion,
          .program = {}};
}

}  // namespace vm::desktop
