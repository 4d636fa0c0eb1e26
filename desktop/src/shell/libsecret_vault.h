#pragma once
// The credential vault of the Linux desktop: entries in the user's default keyring through
// libsecret (the Secret Service over D-Bus), one item per (domain, name) under the schema
// below. Nothing on Linux verifies the user the way biometric unlock needs, so the status is
// always unavailable and the verified read refuses without touching the keyring; write and
// remove work, so a keyring left from elsewhere can be cleaned up.
#include <string_view>

#include "shell/biometric_vault.h"

namespace vm::desktop {

// The item's schema and its two attributes, as other Secret Service clients see them.
inline constexpr std::string_view kVaultSchemaName = "app.vaultmere.BiometricKey";
inline constexpr std::string_view kVaultDomainAttribute = "domain";
inline constexpr std::string_view kVaultNameAttribute = "name";

class LibsecretVault final : public BiometricVault {
 public:
  // {false, "None"}.
  std::expected<BiometricStatus, std::string> status() const override;
  // Always refused: "User verification is not available on this computer."
  std::expected<SecretString, std::string> read_verified(std::string_view domain, std::string_view name,
                                                         std::string_view reason) override;
  // Stores `data` in the default collection, replacing an item of the same domain and name.
  // The error is libsecret's text (no Secret Service, a locked keyring, ...).
  std::expected<void, std::string> write(std::string_view domain, std::string_view name,
                                         const SecretString& data) override;
  std::expected<bool, std::string> remove(std::string_view domain, std::string_view name) override;
};

}  // namespace vm::desktop
