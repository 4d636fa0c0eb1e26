#pragma once
// What the window may call of the shell and its plug-ins: a capability (the windows it
// applies to and the permissions it grants) resolved against the manifest table into one
// entry per command key, and the check of each "plugin:" call against that table.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/permissions/permission_manifests.h"

namespace vm::desktop::config {

// A capability file (desktop/config/capabilities/): it applies to the application's own
// pages in the windows (and web views) whose labels match its patterns. Its permissions are
// qualified references ("core:event:allow-listen", "dialog:default").
struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
  bool operator==(const Capability&) const = default;
};
std::expected<Capability, std::string> parse_capability(std::string_view json_text);

enum class OriginKind { Local, Remote };

struct CommandGrant {
  std::optional<std::uint64_t> scope_ref;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  OriginKind origin = OriginKind::Local;
  std::string remote_url_pattern;  // for Remote only
  bool operator==(const CommandGrant&) const = default;
};

struct ScopeLists {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
  bool operator==(const ScopeLists&) const = default;
};

struct ResolvedPermissions {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // by command key, byte order
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeLists> scopes_by_ref;
  std::map<std::string, ScopeLists> scopes_by_plugin;  // scope that applies to a whole plug-in
  // While false the application's own commands (names without "plugin:") skip the table.
  bool check_app_commands = false;
};

// Expands every permission of the capability: sets into their members, permissions into
// their commands (an allow entry per allowed command, a deny entry per denied one) and
// plug-in-wide scope values. Identical entries and scope values are kept once. Fails on a
// reference that names nothing and on a set that contains itself.
std::expected<ResolvedPermissions, std::string> resolve_capability(const ManifestTable& manifests,
                                                                   const Capability& capability);

// Who makes a call: the window and web view labels, and the page's address when it is not
// one of the application's own pages.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  std::optional<std::string_view> remote_url;
};

// The entries that admit `command` for `caller`, or the refusal "Command {command} not
// allowed by ACL". A key present in `denied` is refused whoever calls; otherwise an `allowed`
// entry must match the caller's origin and its window or web view label. With
// `check_app_commands` false a name without "plugin:" is admitted with no entries: the
// application's command table decides.
std::expected<std::vector<const CommandGrant*>, std::string> authorize_plugin_command(const ResolvedPermissions& table,
                                                                                      std::string_view command,
                                                                                      const Caller& caller);

// Glob match: "*" is any run of characters, "/" included; everything else matches itself,
// case-sensitively.
bool glob_matches(std::string_view pattern, std::string_view text);

// Whether `url` matches one of the "url" patterns of the opener's "allow-default-urls"
// scope: the addresses that a link in the window may hand to the system's browser.
bool opener_allows_url(const ManifestTable& manifests, std::string_view url);

}  // namespace vm::desktop::config
