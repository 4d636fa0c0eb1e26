#include "config/version.h"

namespace vm::desktop {
// Set from the project version by desktop/CMakeLists.txt.
const char* const kVersion = VAULTMERE_VERSION;
}  // namespace vm::desktop
