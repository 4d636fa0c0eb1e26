/*
 * Assembles the fixed description of the program: its window, page policy, updater settings,
 * assets and permissions. The steps that can fail run first, and the context is put together only
 * when all have succeeded, so a caller gets a whole context or one reason. Of the service address
 * only the origin is used, and it ends up in the page policy alone.
 */
#include "config/app_context.h"

#include <algorithm>

#include "adapters/http/url.h"
#include "api_types/base64.h"
#include "config/build_settings.h"
#include "config/builtin_permissions.h"
#include "config/version.h"

namespace vm::desktop::config {
namespace {

constexpr std::string_view kProductName = "Vaultmere";
constexpr std::string_view kIdentifier = "com.vaultmere.app";

WindowConfig main_window_entry() {
  // The label is what main_window() searches for, so the two must change together.
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.size = {1280, 800};
  w.min_size = WindowSize{960, 600};
  return w;
}

json::Value updater_plugin_settings() {
  json::Value updater = json::Value::object({});
  // The single endpoint still goes in as an array, the shape that the plug-in settings have.
  updater.set("endpoints", json::Value::Array{json::Value(kUpdaterEndpoint)});
  updater.set("pubkey", json::Value(kUpdaterPublicKey));
  // Kept as configured; installing replaces the program file whatever the mode says.
  updater.set("windows", json::Value::object({{"installMode", "passive"}}));
  return json::Value::object({{"updater", std::move(updater)}});
}

// An origin the policy can carry as one source: nothing that would end the source or the
// directive.
bool is_plain_origin(std::string_view origin) {
  // An allow-list: colons and brackets are there for ports and IPv6 hosts. A blank or ";" is
  // refused, since "x; img-src *" would otherwise end "connect-src" and begin another directive.
  return std::all_of(origin.begin(), origin.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '/' || c == '[' || c == ']';
  });
}

}  // namespace

const WindowConfig& AppContext::main_window() const {
  // Needs a window labelled "main" in the list, as generate_app_context puts there, because the
  // search result is dereferenced unchecked. The reference lives only as long as this context's
  // window list.
  return *std::find_if(windows.begin(), windows.end(), [](const WindowConfig& w) { return w.label == "main"; });
}

// The origin is inserted as it is, so generate_app_context checks it with is_plain_origin first.
// Directives must be parted by exactly "; ", because complete_policy splits on that.
// 'wasm-unsafe-eval' lets the page compile WebAssembly without allowing JavaScript's eval.
std::string content_security_policy_for(std::string_view service_origin) {
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; connect-src 'self' " +
         std::string(service_origin) + "; font-src 'self' data:";
}

std::expected<AppContext, std::string> generate_app_context(AssetTable assets, std::string_view service_base_url) {
  auto origin = http::url_origin(service_base_url);
  if (!origin)
    return std::unexpected("Service address " + std::string(service_base_url) + " has no origin: " + origin.error());
  if (!is_plain_origin(*origin))
    return std::unexpected("Service origin " + *origin + " cannot stand in the page policy");
  auto version = SemanticVersion::parse(kVersion);
  if (!version) return std::unexpected(version.error());
  auto manifests = builtin_manifest_table();
  if (!manifests) return std::unexpected(manifests.error());
  // Resolved while the manifests are still held here; they are moved into the context only
  // afterwards.
  auto permissions = resolve_window_capability(*manifests);
  if (!permissions) return std::unexpected(permissions.error());

  // The version goes in twice, as text in the identity and parsed in the package. Copying the
  // asset table copies only a pointer and spans, not the files.
  return AppContext{
      .identity = {std::string(kProductName), kVersion, std::string(kIdentifier)},
      .windows = {main_window_entry()},
      .content_security_policy = content_security_policy_for(*origin),
      .frontend_dist = "../web_ui/dist",
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"},
      .plugins = updater_plugin_settings(),
      .assets = assets,
      .default_window_icon = default_window_icon(),
      .package = {std::string(kProductName), std::move(*version), "", "", std::string(kBuildName)},
      .manifests = std::move(*manifests),
      .permissions = std::move(*permissions),
  };
}

}  // namespace vm::desktop::config
