/*
 * Parses each manifest text into a table entry, then checks the references of all default sets in
 * a second pass. Each listed command yields an allow and a deny permission, and the permissions
 * written out in the data join them under the same uniqueness rule. The second pass has to wait
 * for the full table, because a default set may name a manifest that comes later in the input. The
 * first failure ends the build, so a caller gets a complete table or an error text.
 */
#include "config/permissions/permission_manifests.h"

#include <algorithm>
#include <set>

#include "api_types/json/json.h"

namespace vm::desktop::config {
namespace {

// The data file of one manifest.
struct ExtraPermission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  // nullopt and an empty list differ: the resolver refuses a scope that is present beside
  // commands, even an empty one.
  std::optional<std::vector<json::Value>> scope;
  bool operator==(const ExtraPermission&) const = default;
};
VM_JSON_RECORD(ExtraPermission, field("identifier", &Self::identifier), with_default("allow", &Self::allow),
               with_default("deny", &Self::deny), field("scope", &Self::scope))

struct ManifestSource {
  std::string key;
  std::vector<std::string> commands;
  // nullopt leaves the manifest without a default set, so a reference to its "default" fails; an
  // empty list gives a set that grants nothing.
  std::optional<std::vector<std::string>> default_members;
  std::vector<ExtraPermission> permissions;
  bool operator==(const ManifestSource&) const = default;
};
VM_JSON_RECORD(ManifestSource, field("key", &Self::key), with_default("commands", &Self::commands),
               field("default", &Self::default_members), with_default("permissions", &Self::permissions))

std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::expected<void, std::string> add(PermissionManifest& manifest, const std::string& key, Permission permission) {
  // Copied first, since the permission is moved into the map and the error text still needs its
  // identifier.
  auto id = permission.identifier;
  if (!manifest.permissions.emplace(id, std::move(permission)).second)
    return std::unexpected("Permission " + id + " is defined twice in " + key);
  return {};
}

std::expected<std::pair<std::string, PermissionManifest>, std::string> build_manifest(std::string_view text) {
  auto source = json::from_json_text<ManifestSource>(text);
  if (!source) return std::unexpected("Manifest does not read: " + source.error().to_string());
  const std::string& key = source->key;
  if (key.empty()) return std::unexpected(std::string("Manifest without a key"));
  PermissionManifest manifest;
  // "set_title" gives "allow-set-title" and "deny-set-title", while the command inside keeps its
  // underscore. "a_b" and "a-b" together would collide here.
  for (const auto& command : source->commands) {
    auto allow = add(manifest, key, {"allow-" + hyphenated(command), {command}, {}, std::nullopt});
    if (!allow) return std::unexpected(allow.error());
    auto deny = add(manifest, key, {"deny-" + hyphenated(command), {}, {command}, std::nullopt});
    if (!deny) return std::unexpected(deny.error());
  }
  for (auto& extra : source->permissions) {
    auto added = add(manifest, key, {extra.identifier, extra.allow, extra.deny, extra.scope});
    if (!added) return std::unexpected(added.error());
  }
  if (source->default_members) {
    const auto& members = *source->default_members;
    // Compares the texts alone, so a bare and a qualified reference to one permission count as
    // different.
    std::set<std::string_view> seen;
    for (const auto& m : members)
      if (!seen.insert(m).second)
        return std::unexpected("Reference " + m + " stands twice in the default set of " + key);
    manifest.default_set = PermissionSet{"default", "", members};
  }
  return std::pair{key, std::move(manifest)};
}

// Looks names up as Resolver::grant does, "default" before the permission map; the two must agree,
// or a reference accepted here could fail there.
bool names_something(const ManifestTable& table, const PermissionRef& ref) {
  auto m = table.find(ref.manifest);
  if (m == table.end()) return false;
  if (ref.identifier == "default") return m->second.default_set.has_value();
  return m->second.permissions.contains(ref.identifier);
}

}  // namespace

PermissionRef split_reference(std::string_view reference, std::string_view own_manifest) {
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(own_manifest), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

std::string plugin_name(std::string_view manifest_key) {
  constexpr std::string_view core = "core:";
  if (manifest_key.starts_with(core)) manifest_key.remove_prefix(core.size());
  return std::string(manifest_key);
}

std::expected<ManifestTable, std::string> build_manifest_table(std::span<const std::string_view> sources) {
  ManifestTable table;
  for (auto text : sources) {
    auto built = build_manifest(text);
    if (!built) return std::unexpected(built.error());
    // A copy for the error text, because emplace may already have moved the original.
    auto key = built->first;
    if (!table.emplace(std::move(built->first), std::move(built->second)).second)
      return std::unexpected("Manifest " + key + " is defined twice");
  }
  // Checks existence only; a set that contains itself is found later, by the Resolver.
  for (const auto& [key, manifest] : table) {
    if (!manifest.default_set) continue;
    for (const auto& member : manifest.default_set->members) {
      if (!names_something(table, split_reference(member, key)))
        return std::unexpected("Unknown permission reference " + member + " in the default set of " + key);
    }
  }
  return table;
}

}  // namespace vm::desktop::config
