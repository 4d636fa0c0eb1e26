/*
 * Checks which commands a window may call, from the manifests that define permissions down to the
 * decision on a single call. Manifests form a table, a capability is resolved against that table
 * into allowed and denied keys such as plugin:event|listen, and a call is then looked up in the
 * result. The early tests pin the built-in manifests, the middle ones the resolved tables and the
 * errors for bad references, and the last ones the decision itself and the glob matching. Three
 * tables are built on first use and shared between tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "config/builtin_permissions.h"
#include "config/permissions/resolved_permissions.h"
#include "support/files/temp_dir.h"
#include "support/processes/run_command.h"

namespace vm::desktop::config {
namespace {

namespace fs = std::filesystem;

// The table is built on the first call and kept until the program ends. Callers hold references
// into it, as the check of the opener's URL patterns does, so returning it by value would leave
// them dangling.
const ManifestTable& manifests() {
  static const ManifestTable table = builtin_manifest_table().value();
  return table;
}

// EXPECT is used because the ASSERT macros return without a value and do not compile in a function
// that returns one. When resolving fails, the failure is recorded here and the caller gets an
// empty table, whose comparison with the expected commands then fails as well.
ResolvedPermissions resolve_file(const fs::path& capability_file) {
  auto capability = parse_capability(test::read_file(capability_file));
  EXPECT_TRUE(capability) << capability.error();
  auto resolved = resolve_capability(manifests(), *capability);
  EXPECT_TRUE(resolved) << resolved.error();
  return resolved.value_or(ResolvedPermissions{});
}

// Parses and resolves a capability file at run time, whereas window_table takes its table from
// builtin_window_permissions.
const ResolvedPermissions& full_defaults() {
  static const ResolvedPermissions table =
      resolve_file(VAULTMERE_SOURCE_DIR "/tests/desktop/config/full_capability.json");
  return table;
}

const ResolvedPermissions& window_table() {
  static const ResolvedPermissions table = builtin_window_permissions().value();
  return table;
}

// The rows stand in the order the table must iterate in, since the key lists are compared as
// sequences. In byte order a key precedes the longer keys that begin with it, so core comes before
// core:app.
TEST(PermissionManifests, TableHoldsTheEighteenManifestsInByteOrder) {
  struct Row {
    std::string key;
    std::size_t permissions;
    // Has no value for a manifest without a default set, which is not the same as a set of zero
    // members; folder-picker is the row that needs it.
    std::optional<std::size_t> default_members;
  };
  const std::vector<Row> rows = {
      {"autostart", 6, 3},      {"biometry", 12, 6},      {"core", 0, 9},          {"core:app", 28, 7},
      {"core:event", 8, 4},     {"core:image", 10, 5},    {"core:menu", 44, 22},   {"core:path", 16, 8},
      {"core:resources", 2, 1}, {"core:tray", 22, 11},    {"core:webview", 36, 4}, {"core:window", 152, 26},
      {"dialog", 10, 5},        {"folder-picker", 4, {}}, {"log", 2, 1},           {"opener", 7, 3},
      {"store", 28, 14},        {"updater", 8, 4},
  };
  std::vector<std::string> keys;
  std::size_t total = 0;
  for (const auto& [key, manifest] : manifests()) {
    keys.push_back(key);
    total += manifest.permissions.size();
  }
  std::vector<std::string> expected_keys;
  for (const auto& r : rows) expected_keys.push_back(r.key);
  EXPECT_EQ(keys, expected_keys);
  // The sum of the permissions column: core:window gives 152 of it, core:menu 44 and core none. A
  // changed row needs a matching change here.
  EXPECT_EQ(total, 395u);
  for (const auto& r : rows) {
    const auto& m = manifests().at(r.key);
    EXPECT_EQ(m.permissions.size(), r.permissions) << r.key;
    EXPECT_EQ(m.default_set.has_value(), r.default_members.has_value()) << r.key << ": absent, not empty";
    // Both optionals are read below, so a row where either is missing stops here. A mismatch
    // between the two has already been reported by the check above.
    if (!m.default_set || !r.default_members) continue;
    EXPECT_EQ(m.default_set->members.size(), *r.default_members) << r.key;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    for (const auto& [id, p] : m.permissions) EXPECT_EQ(id, p.identifier) << r.key;
  }
}

// A permission named allow- or deny- plus a command in kebab case covers that command in snake
// case: deny-emit-to gives the denied command emit_to and nothing allowed. The exception is
// allow-default-urls, which names no command and carries a scope of URL patterns instead.
TEST(PermissionManifests, NamingRuleAndItsOneException) {
  struct Case {
    std::string manifest;
    std::string identifier;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
  };
  const std::vector<Case> cases = {
      {"core:menu", "allow-set-as-windows-menu-for-nsapp", {"set_as_windows_menu_for_nsapp"}, {}},
      {"core:event", "allow-emit-to", {"emit_to"}, {}},
      {"core:event", "deny-emit-to", {}, {"emit_to"}},
      {"core:resources", "allow-close", {"close"}, {}},
      {"core:window", "allow-close", {"close"}, {}},
      {"updater", "allow-download-and-install", {"download_and_install"}, {}},
      {"opener", "allow-reveal-item-in-dir", {"reveal_item_in_dir"}, {}},
      {"store", "allow-get-store", {"get_store"}, {}},
      {"folder-picker", "deny-restore-access", {}, {"restore_access"}},
      {"opener", "allow-default-urls", {}, {}},
  };
  for (const auto& c : cases) {
    const auto& p = manifests().at(c.manifest).permissions.at(c.identifier);
    EXPECT_EQ(p.allowed_commands, c.allowed) << c.manifest << " " << c.identifier;
    EXPECT_EQ(p.denied_commands, c.denied) << c.manifest << " " << c.identifier;
    EXPECT_EQ(p.allowed_scope.has_value(), c.identifier == "allow-default-urls") << c.identifier;
  }
  const auto& urls = *manifests().at("opener").permissions.at("allow-default-urls").allowed_scope;
  std::vector<std::string> patterns;
  // Each scope entry is an object with its pattern under the key url. The patterns are compared as
  // a sequence, so their order counts too.
  for (const auto& v : urls) patterns.push_back(v.find("url")->as_string());
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

// Each case gives the start of a default set, not all of it: core shows three of its nine members.
// The order is the listed one, so a sorted container would fail here, as it would put
// allow-disable before allow-enable in autostart.
TEST(PermissionManifests, DefaultSetsKeepTheirListedOrder) {
  struct Case {
    std::string manifest;
    std::vector<std::string> first;
  };
  const std::vector<Case> cases = {
      {"autostart", {"allow-enable", "allow-disable", "allow-is-enabled"}},
      {"biometry", {"allow-authenticate", "allow-status"}},
      {"dialog", {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}},
      {"store", {"allow-load", "allow-get-store"}},
      {"core:app", {"allow-version", "allow-name"}},
      {"core", {"core:path:default", "core:event:default", "core:window:default"}},
      {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  for (const auto& c : cases) {
    const auto& members = manifests().at(c.manifest).default_set->members;
    // Must come before the comparison, which steps c.first.size() places from members.begin();
    // with a shorter set that iterator would run past the end.
    ASSERT_GE(members.size(), c.first.size()) << c.manifest;
    EXPECT_EQ(std::vector<std::string>(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(c.first.size())),
              c.first)
        << c.manifest;
  }
}

// The keys of the table grouped by plug-in name, commands in key order.
std::map<std::string, std::vector<std::string>> commands_by_plugin(const ResolvedPermissions& table) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, grants] : table.allowed) {
    // In plugin:event|listen the prefix takes seven characters and the bar stands at index 12, so
    // the name is the five characters from 7, event, and the command starts at 13, listen. The
    // arithmetic relies on the keys having this form.
    auto bar = key.find('|');
    out[key.substr(7, bar - 7)].push_back(key.substr(bar + 1));
  }
  return out;
}

// The map is compared whole, so a missing command fails the test just as an extra one does. The
// core: part of a manifest key does not appear in the command key. The counts follow the default
// sets: window has 26 commands for the 26 members of core:window, while opener has two for three
// members, because allow-default-urls adds only a scope.
TEST(ResolvedPermissions, FullDefaultCapabilityResolvesToTheHundredAndFifteenCommands) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"app",
       {"bundle_type", "identifier", "kavel_version", "name", "register_listener", "remove_listener", "version"}},
      {"biometry", {"authenticate", "get_data", "has_data", "remove_data", "set_data", "status"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title"}},
  };
  const auto& table = full_defaults();
  EXPECT_EQ(commands_by_plugin(table), expected);
  // Counts distinct keys: 26 for window, 22 for menu, 14 for store, 11 for tray and 42 for the
  // other plugins together.
  EXPECT_EQ(table.allowed.size(), 115u);
  const CommandGrant main_local{std::nullopt, {"main"}, {}, OriginKind::Local, ""};
  for (const auto& [key, grants] : table.allowed)
    EXPECT_EQ(grants, std::vector<CommandGrant>{main_local}) << key << ": one entry, repeats merged";
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.scopes_by_ref.empty());
  ASSERT_EQ(table.scopes_by_plugin.size(), 1u);
  const auto& opener = table.scopes_by_plugin.at("opener");
  EXPECT_EQ(opener.allow, manifests().at("opener").permissions.at("allow-default-urls").allowed_scope.value());
  EXPECT_TRUE(opener.deny.empty());
  // With this flag off, a command without a plugin prefix is admitted although the table has no
  // entry for it. The call checks further down depend on that for get_auto_backup_settings.
  EXPECT_FALSE(table.check_app_commands);
}

// The event plugin's default set has four commands and this table only the two for listening, so
// emit and emit_to stay refused. The exact comparison of the keys makes a further grant fail the
// test.
TEST(ResolvedPermissions, TheWindowMayOnlyListenToEvents) {
  const auto& table = window_table();
  std::vector<std::string> keys;
  for (const auto& [key, grants] : table.allowed) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin:event|listen", "plugin:event|unlisten"}));
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.scopes_by_plugin.empty());
  EXPECT_FALSE(table.check_app_commands);
}

// Each case must fail in one of two places: while the manifests are made into a table, or while
// the capability is resolved against it. The last three errors name capability c, which
// build_manifest_table never receives, so those cases need a table that builds first.
TEST(ResolvedPermissions, UnknownReferencesFail) {
  struct Case {
    std::string name;
    std::vector<std::string> manifests;
    std::vector<std::string> grants;
    std::string error;
  };
  // A manifest key may itself contain a colon, so core:x:allow-stop means permission allow-stop of
  // manifest core:x. In a default set a name without a colon refers to the set's own manifest; a
  // capability has no such manifest, which is why the bare grant allow-go fails.
  const std::string group = R"({"key": "core:x", "commands": ["go"], "default": ["allow-go"]})";
  // In the twin case the command go already yields allow-go by the naming rule, so listing that
  // identifier defines it a second time.
  const std::vector<Case> cases = {
      {"a bare member naming nothing",
       {R"({"key": "p", "commands": ["go"], "default": ["allow-stop"]})"},
       {},
       "Unknown permission reference allow-stop in the default set of p"},
      {"a qualified member of a missing manifest",
       {R"({"key": "core", "default": ["core:y:default"]})", group},
       {},
       "Unknown permission reference core:y:default in the default set of core"},
      {"the default set of a manifest that has none",
       {R"({"key": "core", "default": ["p:default"]})", R"({"key": "p"})"},
       {},
       "Unknown permission reference p:default in the default set of core"},
      {"a manifest given twice", {group, group}, {}, "Manifest core:x is defined twice"},
      {"a permission beside its naming-rule twin",
       {R"({"key": "p", "commands": ["go"], "permissions": [{"identifier": "allow-go"}]})"},
       {},
       "Permission allow-go is defined twice in p"},
      {"a member given twice",
       {R"({"key": "p", "commands": ["go"], "default": ["allow-go", "allow-go"]})"},
       {},
       "Reference allow-go stands twice in the default set of p"},
      {"a set that contains itself",
       {R"({"key": "p", "default": ["p:default"]})"},
       {"p:default"},
       "Permission set p:default contains itself in capability c"},
      {"a capability grant naming nothing",
       {group},
       {"core:x:allow-stop"},
       "Unknown permission reference core:x:allow-stop in capability c"},
      {"a capability grant without its manifest",
       {group},
       {"allow-go"},
       "Permission reference allow-go of capability c names no manifest"},
  };
  for (const auto& c : cases) {
    // The views point into the strings of c.manifests, which live as long as cases does.
    std::vector<std::string_view> sources(c.manifests.begin(), c.manifests.end());
    auto table = build_manifest_table(sources);
    std::string error;
    if (!table) {
      error = table.error();
    } else {
      // The identifier c is the one the expected messages quote. If a case without grants gets
      // this far, its manifests were wrongly accepted, and the assertion below reports it by name.
      auto resolved = resolve_capability(*table, Capability{"c", "", {"main"}, {}, c.grants});
      ASSERT_FALSE(resolved) << c.name;
      error = resolved.error();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// The tool takes the output path first, then the capability, then the manifests. The capability
// asks only for p:default, yet the misspelt allow-og in q must stop the run: a manifest's
// references are checked even when nothing grants them.
TEST(ResolvedPermissions, AnUnknownReferenceFailsTheBuildTool) {
  test::TempDir dir;
  auto capability =
      dir.write("capability.json", R"({"identifier": "c", "windows": ["main"], "permissions": ["p:default"]})");
  auto good = dir.write("good.json", R"({"key": "p", "commands": ["go"], "default": ["allow-go"]})");
  auto bad = dir.write("bad.json", R"({"key": "q", "commands": ["go"], "default": ["allow-og"]})");
  auto out = dir / "out.cpp";
  auto run =
      test::run_command({VAULTMERE_PERMISSION_TOOL, out.string(), capability.string(), good.string(), bad.string()});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("Unknown permission reference allow-og in the default set of q"), std::string::npos)
      << run.output;
  // Has to be checked before the second run, which writes to the same path.
  EXPECT_FALSE(fs::exists(out));

  // The same call without bad.json succeeds, which shows that the failure above came from that
  // manifest and not from the capability or the paths.
  run = test::run_command({VAULTMERE_PERMISSION_TOOL, out.string(), capability.string(), good.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::exists(out));
}

// The entry count tells three results apart: no value means refused, 1 means admitted by one
// grant, and 0 means admitted without a grant, as for a command without a plugin prefix while
// check_app_commands is off.
TEST(ResolvedPermissions, CallsAreCheckedAgainstTheTable) {
  enum class Table { Full, Window };
  struct Case {
    Table table;
    std::string command;
    Caller caller;
    std::optional<std::size_t> entries;  // none: refused
  };
  const Caller main_local{"main", "main", std::nullopt};
  // The refusals cover commands outside the default sets, such as close of the window plugin,
  // although close of the resources plugin is admitted; labels that differ in case or length; and
  // callers with a remote address, whom the local grants do not cover even when the labels are
  // main.
  const std::vector<Case> cases = {
      {Table::Full, "plugin:dialog|open", main_local, 1},
      {Table::Full, "plugin:event|listen", main_local, 1},
      {Table::Full, "plugin:event|unlisten", main_local, 1},
      {Table::Full, "plugin:window|is_maximized", main_local, 1},
      {Table::Full, "plugin:window|close", main_local, {}},
      {Table::Full, "plugin:window|set_title", main_local, {}},
      {Table::Full, "plugin:resources|close", main_local, 1},
      {Table::Full, "plugin:opener|open_path", main_local, {}},
      {Table::Full, "plugin:updater|check", main_local, {}},
      {Table::Full, "plugin:autostart|enable", main_local, {}},
      {Table::Full, "plugin:log|log", main_local, {}},
      {Table::Full, "plugin:folder-picker|pick_folder", main_local, {}},
      {Table::Full, "plugin:dialog|open", {"Main", "Main", std::nullopt}, {}},
      {Table::Full, "plugin:dialog|open", {"main2", "main2", std::nullopt}, {}},
      {Table::Full, "plugin:dialog|open", {"", "", std::nullopt}, {}},
      {Table::Full, "plugin:dialog|open", {"main", "main", "https://elsewhere.example/"}, {}},
      {Table::Full, "plugin:DIALOG|open", main_local, {}},
      {Table::Full, "get_auto_backup_settings", main_local, 0},
      {Table::Window, "plugin:event|listen", main_local, 1},
      {Table::Window, "plugin:event|unlisten", main_local, 1},
      {Table::Window, "plugin:event|emit", main_local, {}},
      {Table::Window, "plugin:dialog|open", main_local, {}},
      {Table::Window, "plugin:event|listen", {"main", "main", "http://127.0.0.1:9/"}, {}},
      {Table::Window, "get_auto_backup_settings", {"other", "other", "https://elsewhere.example/"}, 0},
  };
  for (const auto& c : cases) {
    const auto& table = c.table == Table::Full ? full_defaults() : window_table();
    auto admitted = authorize_plugin_command(table, c.command, c.caller);
    std::string what = c.command + " from " + std::string(c.caller.window_label);
    if (c.entries) {
      ASSERT_TRUE(admitted) << what << ": " << admitted.error();
      EXPECT_EQ(admitted->size(), *c.entries) << what;
    } else {
      // A refusal has the same text whatever its cause, be it an absent key, a wrong label or a
      // remote caller.
      ASSERT_FALSE(admitted) << what;
      EXPECT_EQ(admitted.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

// Builds a table by hand for what the built-in ones lack: denied keys, label patterns, webview
// grants and remote origins.
TEST(ResolvedPermissions, DeniedKeysAndPatternsOfOtherTables) {
  ResolvedPermissions table;
  CommandGrant local{std::nullopt, {"main"}, {}, OriginKind::Local, ""};
  CommandGrant settings{std::nullopt, {"settings-*"}, {}, OriginKind::Local, ""};
  CommandGrant webview{std::nullopt, {}, {"panel/*"}, OriginKind::Local, ""};
  CommandGrant remote{std::nullopt, {"main"}, {}, OriginKind::Remote, "https://help.example/*"};
  table.allowed["plugin:a|both"] = {local};
  // The denial is written for settings-* only, yet window main is refused too: a key in denied
  // outweighs the allowed grants without a look at its patterns.
  table.denied["plugin:a|both"] = {settings};
  // The caller gets back only the grants that match: main gets the first and settings-a/b the
  // second, so both cases expect 1 and not 2.
  table.allowed["plugin:a|windows"] = {local, settings};
  table.allowed["plugin:a|webview"] = {webview};
  table.allowed["plugin:a|remote"] = {remote};
  table.check_app_commands = true;
  struct Case {
    std::string command;
    Caller caller;
    std::optional<std::size_t> entries;
  };
  const std::vector<Case> cases = {
      {"plugin:a|both", {"main", "main", std::nullopt}, {}},  // denied whoever calls
      {"plugin:a|windows", {"main", "main", std::nullopt}, 1},
      {"plugin:a|windows", {"settings-a/b", "x", std::nullopt}, 1},
      {"plugin:a|windows", {"Settings-a", "x", std::nullopt}, {}},
      {"plugin:a|webview", {"main", "panel/left/top", std::nullopt}, 1},
      {"plugin:a|webview", {"panel/left", "main", std::nullopt}, {}},
      {"plugin:a|remote", {"main", "main", "https://help.example/a/b?c"}, 1},
      {"plugin:a|remote", {"main", "main", "https://help.example.evil/"}, {}},
      {"plugin:a|remote", {"main", "main", std::nullopt}, {}},
      {"get_auto_backup_settings", {"main", "main", std::nullopt}, {}},  // checked when asked to
  };
  for (const auto& c : cases) {
    auto admitted = authorize_plugin_command(table, c.command, c.caller);
    EXPECT_EQ(admitted.has_value(), c.entries.has_value()) << c.command << " " << c.caller.window_label;
    if (admitted && c.entries) {
      EXPECT_EQ(admitted->size(), *c.entries) << c.command;
    }
  }
}

TEST(ResolvedPermissions, GlobsAndTheOpenersAddresses) {
  struct Glob {
    std::string_view pattern, text;
    bool match;
  };
  // A pattern must cover the whole text, with case respected, and a star stands for any run of
  // characters, slashes and the empty run included. In a.b.xy the first dot is followed by b, so
  // to match *.x* the matcher has to go on to the second dot.
  const std::vector<Glob> globs = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "Main", false},         {"main", "", false},
      {"*", "", true},          {"*", "a/b/c", true},     {"a*c", "abbbc", true},          {"a*c", "abcd", false},
      {"*.x*", "a.b.xy", true}, {"a**b", "ab", true},     {"https://*", "https://", true}, {"ma*n", "mai", false},
  };
  for (const auto& g : globs) EXPECT_EQ(glob_matches(g.pattern, g.text), g.match) << g.pattern << " ~ " << g.text;

  struct Url {
    std::string_view url;
    bool allowed;
  };
  const std::vector<Url> urls = {
      {"mailto:help@vaultmere.test", true}, {"tel:+4912345", true},         {"http://example.test/x", true},
      {"https://example.test/", true},      {"file:///etc/passwd", false},  {"javascript:alert(1)", false},
      {"HTTPS://example.test/", false},     {"ftp://example.test/", false}, {"vaultmere://localhost/", false},
  };
  // The answer comes from the scope in the manifests, not from a resolved table. Case counts in
  // the scheme as well, so HTTPS in capitals is refused.
  for (const auto& u : urls) EXPECT_EQ(opener_allows_url(manifests(), u.url), u.allowed) << u.url;
}

}  // namespace
}  // namespace vm::desktop::config
