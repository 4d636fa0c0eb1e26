#pragma once
// The application context: the fixed description of the program that the shell needs before
// it opens anything. Built once at start-up by `generate_app_context` and owned by the shell
// for the rest of the run; nothing changes it. Every value is fixed when the program is
// built, except the service origin in the page policy, which follows the effective service
// address.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/json/value.h"
#include "config/asset_table.h"
#include "config/permissions/resolved_permissions.h"
#include "config/semantic_version.h"
#include "config/window_icon.h"

namespace vm::desktop::config {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain form
};

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// One window as the GTK backend creates it. Settings not named here keep GTK's and WebKit's
// defaults.
struct WindowConfig {
  std::string label;
  std::string url;  // a path inside the application, served from the asset table
  std::string title;
  WindowSize size;
  std::optional<WindowSize> min_size;  // applied as a geometry hint
  std::optional<WindowSize> max_size;
  bool center = false;  // false: the window manager places it
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool developer_extras = false;  // WebKit's inspector
  bool private_browsing = false;  // ephemeral web-site data
  bool scripts_disabled = false;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;  // the update check's current version
  std::string authors;
  std::string description;
  std::string build_name;  // the library that builds this context
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  // The page policy before the shell completes it for each page it serves.
  std::string content_security_policy;
  std::string frontend_dist;       // relative to the desktop folder; read only by the build
  std::vector<std::string> icons;  // packaging icons, relative to the desktop folder
  // Settings by plug-in: {"updater": {"endpoints": [...], "pubkey": ..., "windows": {...}}}.
  json::Value plugins;
  AssetTable assets;
  WindowIcon default_window_icon;
  PackageInfo package;
  ManifestTable manifests;
  ResolvedPermissions permissions;

  // The window labelled "main".
  const WindowConfig& main_window() const;
};

// The context, with `assets` moved in and "connect-src" admitting the origin of
// `service_base_url` (an absolute http(s) address, `API_BASE_URL` or the built-in default).
// Fails with the reason when the base URL has no origin, the version does not parse or the
// built-in permission data does not resolve.
std::expected<AppContext, std::string> generate_app_context(AssetTable assets, std::string_view service_base_url);

// The policy text: six directives joined by "; ", sources by one blank, no trailing ";".
std::string content_security_policy_for(std::string_view service_origin);

struct UpdaterSettings {
  std::string endpoint;  // the release manifest's https address
  std::string pubkey;    // the verifying key's file, Base64 as configured
};

}  // namespace vm::desktop::config
