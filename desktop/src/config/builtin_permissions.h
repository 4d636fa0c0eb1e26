#pragma once
// The permission data compiled into the program by `vaultmere_permission_tables` from
// desktop/config/: the manifest files and the window's capability, as their JSON texts. The
// tool builds and resolves them while the program is built, so a reference that names
// nothing stops the build; reading them again at start-up cannot fail on that account.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "config/permissions/resolved_permissions.h"

namespace vm::desktop::config {

std::span<const std::string_view> builtin_manifest_sources();
std::string_view builtin_window_capability();

// The manifest table of builtin_manifest_sources, and the window's capability resolved
// against it.
std::expected<ManifestTable, std::string> builtin_manifest_table();
std::expected<ResolvedPermissions, std::string> resolve_window_capability(const ManifestTable& manifests);
std::expected<ResolvedPermissions, std::string> builtin_window_permissions();

}  // namespace vm::desktop::config
