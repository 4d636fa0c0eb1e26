/*
 * Turns the embedded manifest and capability texts into the window's resolved permissions; the
 * first error ends the chain and its text is passed on unchanged.
 */
#include "config/builtin_permissions.h"

namespace vm::desktop::config {

std::expected<ManifestTable, std::string> builtin_manifest_table() {
  return build_manifest_table(builtin_manifest_sources());
}

std::expected<ResolvedPermissions, std::string> resolve_window_capability(const ManifestTable& manifests) {
  auto capability = parse_capability(builtin_window_capability());
  if (!capability) return std::unexpected(capability.error());
  return resolve_capability(manifests, *capability);
}

// The manifest table dies on return, which works because ResolvedPermissions owns its strings and
// values.
std::expected<ResolvedPermissions, std::string> builtin_window_permissions() {
  auto manifests = builtin_manifest_table();
  if (!manifests) return std::unexpected(manifests.error());
  return resolve_window_capability(*manifests);
}

}  // namespace vm::desktop::config
