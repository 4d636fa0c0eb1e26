#pragma once
// Biometric unlock: the data-encryption key wrapped under a random 32-byte key that only the
// platform's vault holds and hands out after verifying the user. The wrapped key (its
// compact JSON, byte arrays) and the id of the account it belongs to live in the store
// "biometric.json"; the vault entry holds the key as padded Base64. Enabling needs the key
// unlocked, a signed-in account and a platform that can verify the user; unlocking refuses,
// after the verification and before unwrapping, a copy of another account or with nobody
// signed in. Nothing here reaches the service.
#include <string_view>

#include "commands/command_table.h"

namespace vm::desktop {

inline constexpr std::string_view kBiometricStore = "biometric.json";
inline constexpr std::string_view kBiometricEnabledKey = "biometric_enabled";
inline constexpr std::string_view kBiometricDekKey = "biometric_dek";
inline constexpr std::string_view kBiometricUserIdKey = "biometric_user_id";
inline constexpr std::string_view kVaultDomain = "app.vaultmere.biometric";
inline constexpr std::string_view kVaultEntry = "biometric_key";

void register_biometric_commands(CommandTable& table);

}  // namespace vm::desktop
