#pragma once
// Settings chosen per deployment when the program is built (CMake cache variables, empty by
// default, never committed with real values).
namespace vm::desktop::config {

extern const char* const kUpdaterEndpoint;   // VAULTMERE_UPDATER_ENDPOINT
extern const char* const kUpdaterPublicKey;  // VAULTMERE_UPDATER_PUBKEY
extern const char* const kBuildName;         // the library that builds the context

}  // namespace vm::desktop::config
