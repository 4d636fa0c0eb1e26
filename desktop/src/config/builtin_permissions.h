#pragma once
// The permission data compiled into the program by `vaultmere_permission_tables` from
// desktop/config/: the manifest files and the window's capability, as their JSON texts. The
// tool builds and resolves them while the program is built, so a reference that names
// nothing stops the build; reading them again at start-up cannot fail on that account.
#include <span>
#include <string_view>

namespace vm::desktop::config {

std::span<const std::string_view> builtin_manifest_sources();
std::string_view builtin_window_capability();

}  // namespace vm::desktop::config
