#pragma once
// The permission catalogue of the shell's core groups and its plug-ins, one manifest per
// group, from the data files under desktop/config/permissions/. A data file lists its
// commands, the members of its default permission set and any permission beyond the naming
// rule; for each command the manifest holds "allow-<command>" (allows it) and
// "deny-<command>" (denies it), with "_" written "-".
//
// A permission reference is bare ("allow-listen": the same manifest) or qualified
// ("core:path:default": the manifest key before the last ":", the identifier after it);
// "default" names a manifest's default set. Building the table fails on any reference that
// names nothing, so the build that embeds the data fails with it.
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/json/value.h"

namespace vm::desktop::config {

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  // Scope values granted with the permission; absent for all but the opener's URL patterns.
  std::optional<std::vector<json::Value>> allowed_scope;
  bool operator==(const Permission&) const = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // references, in their listed order
  bool operator==(const PermissionSet&) const = default;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;       // absent, not empty, where a group has none
  std::map<std::string, Permission> permissions;  // by identifier, byte order
};

// By manifest key in byte order ("autostart" < "biometry" < "core" < "core:app" < ...).
using ManifestTable = std::map<std::string, PermissionManifest>;

// A reference split into the manifest it names and the identifier within it.
struct PermissionRef {
  std::string manifest;
  std::string identifier;
};
// Bare references belong to `own_manifest`; a qualified one is split at its last ":".
PermissionRef split_reference(std::string_view reference, std::string_view own_manifest);

// The name under which a manifest's commands are called: "core:app" -> "app", "dialog" ->
// "dialog". The command key of a call is "plugin:" + that name + "|" + the command.
std::string plugin_name(std::string_view manifest_key);

// The manifests of the given data files (JSON texts), every reference checked. Errors name
// the manifest and what is wrong ("Unknown permission reference core:nope:default in the
// default set of core").
std::expected<ManifestTable, std::string> build_manifest_table(std::span<const std::string_view> sources);

}  // namespace vm::desktop::config
