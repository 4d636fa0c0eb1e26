/*
 * Expands a capability into a table of grants per command key, then answers calls from that table.
 * resolve_capability hands each reference to a Resolver, which follows default sets recursively,
 * fills the allowed, denied and scope maps, and gives them up through take().
 * authorize_plugin_command returns pointers into the finished table, so the table must outlive
 * them and stay unchanged while they are in use. opener_allows_url bypasses the resolved table and
 * reads its patterns straight from the manifests.
 */
#include "config/permissions/resolved_permissions.h"

#include <algorithm>

#include "api_types/json/json.h"

namespace vm::desktop::config {

VM_JSON_RECORD(Capability, field("identifier", &Self::identifier), with_default("description", &Self::description),
               field("windows", &Self::windows), with_default("webviews", &Self::webviews),
               field("permissions", &Self::permissions))

std::expected<Capability, std::string> parse_capability(std::string_view json_text) {
  auto capability = json::from_json_text<Capability>(json_text);
  if (!capability) return std::unexpected("Capability does not read: " + capability.error().to_string());
  return std::move(*capability);
}

namespace {

// Keeps first-seen order. A permission reached both directly and through a set therefore leaves
// one entry.
template <class T>
void add_once(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Serves one capability: every entry it writes is a copy of the same grant_, and take() moves the
// table out, so nothing may be granted afterwards. It refers to the manifests without owning them.
class Resolver {
 public:
  Resolver(const ManifestTable& manifests, const Capability& capability) : manifests_(manifests) {
    // The origin keeps its default, Local, so these grants admit only callers without a remote
    // URL.
    grant_.window_patterns = capability.windows;
    grant_.webview_patterns = capability.webviews;
  }

  std::expected<void, std::string> grant(const PermissionRef& ref) {
    auto m = manifests_.find(ref.manifest);
    if (m == manifests_.end()) return unknown(ref);
    const PermissionManifest& manifest = m->second;
    if (ref.identifier == "default") {
      if (!manifest.default_set) return unknown(ref);
      std::string name = ref.manifest + ":default";
      // open_sets_ holds the sets on the current path, not all those visited. Two branches may
      // reach the same set, but A -> B -> A fails instead of recursing without end.
      if (std::find(open_sets_.begin(), open_sets_.end(), name) != open_sets_.end())
        return std::unexpected("Permission set " + name + " contains itself");
      open_sets_.push_back(name);
      for (const auto& member : manifest.default_set->members) {
        // A bare member belongs to the manifest that lists it, so that manifest is passed on, not
        // the one the capability named.
        auto done = grant(split_reference(member, ref.manifest));
        if (!done) return done;
      }
      // Popped on success only; after an error resolve_capability abandons the whole resolver.
      open_sets_.pop_back();
      return {};
    }
    auto p = manifest.permissions.find(ref.identifier);
    if (p == manifest.permissions.end()) return unknown(ref);
    return grant(ref.manifest, p->second);
  }

  ResolvedPermissions take() { return std::move(table_); }

 private:
  static std::expected<void, std::string> unknown(const PermissionRef& ref) {
    return std::unexpected("Unknown permission reference " + ref.manifest + ":" + ref.identifier);
  }

  std::expected<void, std::string> grant(const std::string& manifest, const Permission& permission) {
    std::string plugin = plugin_name(manifest);
    // Manifest "core:window" with command "close" gives "plugin:window|close", the spelling
    // authorize_plugin_command looks up.
    auto key = [&](const std::string& command) { return "plugin:" + plugin + "|" + command; };
    for (const auto& c : permission.allowed_commands) add_once(table_.allowed[key(c)], grant_);
    for (const auto& c : permission.denied_commands) add_once(table_.denied[key(c)], grant_);
    if (permission.allowed_scope) {
      // Scope values tied to particular commands are not needed by any manifest; a
      // permission that names no command widens the scope of its whole plug-in.
      if (!permission.allowed_commands.empty() || !permission.denied_commands.empty())
        return std::unexpected("Permission " + manifest + ":" + permission.identifier +
                               " carries scope values beside commands");
      auto& lists = table_.scopes_by_plugin[plugin];
      for (const auto& v : *permission.allowed_scope) add_once(lists.allow, v);
    }
    return {};
  }

  const ManifestTable& manifests_;
  CommandGrant grant_;
  std::vector<std::string> open_sets_;
  ResolvedPermissions table_;
};

bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_matches(p, label); });
}

// A window label match is enough even when no web view pattern is given, since an empty pattern
// list matches nothing.
bool admits(const CommandGrant& grant, const Caller& caller) {
  bool origin = grant.origin == OriginKind::Local
                    ? !caller.remote_url
                    : caller.remote_url && glob_matches(grant.remote_url_pattern, *caller.remote_url);
  return origin && (matches_any(grant.webview_patterns, caller.webview_label) ||
                    matches_any(grant.window_patterns, caller.window_label));
}

}  // namespace

std::expected<ResolvedPermissions, std::string> resolve_capability(const ManifestTable& manifests,
                                                                   const Capability& capability) {
  Resolver resolver(manifests, capability);
  for (const auto& reference : capability.permissions) {
    // A capability has no manifest of its own to complete a bare reference, so it is refused here;
    // the empty own manifest passed below is then never used.
    if (reference.find(':') == std::string::npos)
      return std::unexpected("Permission reference " + reference + " of capability " + capability.identifier +
                             " names no manifest");
    auto done = resolver.grant(split_reference(reference, ""));
    if (!done) return std::unexpected(done.error() + " in capability " + capability.identifier);
  }
  return resolver.take();
}

std::expected<std::vector<const CommandGrant*>, std::string> authorize_plugin_command(const ResolvedPermissions& table,
                                                                                      std::string_view command,
                                                                                      const Caller& caller) {
  // The one success with an empty list: it means the table was not consulted. Past this point
  // success carries at least one grant.
  if (!command.starts_with("plugin:") && !table.check_app_commands) return std::vector<const CommandGrant*>{};
  auto refused = [&] { return std::unexpected("Command " + std::string(command) + " not allowed by ACL"); };
  // The key alone decides; the window patterns stored with a denied entry are not compared, so a
  // denial for one window holds for all callers.
  if (table.denied.contains(std::string(command))) return refused();
  auto entry = table.allowed.find(std::string(command));
  if (entry == table.allowed.end()) return refused();
  std::vector<const CommandGrant*> admitting;
  for (const auto& grant : entry->second)
    if (admits(grant, caller)) admitting.push_back(&grant);
  if (admitting.empty()) return refused();
  return admitting;
}

// For "a*bc" on "abxbc", "*" first takes nothing and "b" matches, but "x" is not "c". The text
// position returns to resume, one further each time, until "bc" fits at the end.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Greedy with one backtrack point: the last "*" seen takes one more character whenever
  // the rest fails to match, which is enough for patterns of "*" and literals alone.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal case; otherwise a "*" in the text would use up the pattern's "*"
    // as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means the text ended too soon: "ab" on "a" stops at 1 of 2. An empty pattern
  // matches only empty text.
  return p == pattern.size();
}

bool opener_allows_url(const ManifestTable& manifests, std::string_view url) {
  auto opener = manifests.find("opener");
  if (opener == manifests.end()) return false;
  auto urls = opener->second.permissions.find("allow-default-urls");
  if (urls == opener->second.permissions.end() || !urls->second.allowed_scope) return false;
  // An entry without a string "url" is passed over, and a missing manifest, permission or scope
  // above means no address is allowed.
  for (const auto& value : *urls->second.allowed_scope) {
    const json::Value* pattern = value.find("url");
    if (pattern != nullptr && pattern->is_string() && glob_matches(pattern->as_string(), url)) return true;
  }
  return false;
}

}  // namespace vm::desktop::config
