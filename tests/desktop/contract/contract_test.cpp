// The page and the program agree on the commands: the names the page's bridge invokes are the
// names of the command table, and the replay that checks the walks' calls against the
// dispatcher reports what the dispatcher refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "commands/commands.h"
#include "support/desktop/call_replay.h"
#include "support/files/temp_dir.h"

namespace vm::test {
namespace {

// Accepted by the program, never invoked by the window.
const std::set<std::string> kNativeOnly = {
    "create_user",
    "register_local_device",
    "get_local_device",
    "complete_storage_setup",
    "register_remote_storage",
    "open_file",
    "open_path_in_explorer",
    "enable_start_at_login",
    "disable_start_at_login",
    "is_start_at_login_enabled",
    "get_gc_run_detail",
};

// What the bridge module says of each command's arguments: one named value (its key), none,
// or a record whose fields are the arguments (keys not named in the call).
struct BridgeCall {
  // The key stays empty unless a second quoted string follows the command name in the call.
  enum class Form { Keyed, None, Record } form;
  std::string key;
};

// Reads the bridge module as text, without running it. A command invoked in several places keeps
// the form of its last call, since later matches overwrite earlier ones.
std::map<std::string, BridgeCall> bridge_commands() {
  std::string source = read_file(std::filesystem::path(VAULTMERE_SOURCE_DIR) / "web_ui/src/bridge/commands.ts");
  // Group 1 is the suffix of the function name, group 2 the command and group 3 the key. The
  // command must be a double-quoted literal after the parenthesis, with only white space between.
  // The delimiter re is needed because the pattern contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  static const std::regex call(R"re(ipc_invoke(_no_args|_with_args)?\(\s*"([^"]*)"(?:\s*,\s*"([^"]*)")?)re");
  std::map<std::string, BridgeCall> out;
  // The iterator and its matches refer to source, so that string has to outlive the loop.
  for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // A group that took no part in the match compares as empty, so a plain ipc_invoke falls
    // through to Keyed.
    auto form = m[1] == "_no_args"     ? BridgeCall::Form::None
                : m[1] == "_with_args" ? BridgeCall::Form::Record
                                       : BridgeCall::Form::Keyed;
    out[m[2]] = {form, m[3]};
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

TEST(BridgeCommands, TheBridgeAndTheCommandTableNameTheSameCommands) {
  std::set<std::string> bridge;
  for (const auto& [name, call] : bridge_commands()) bridge.insert(name);
  // Without this stop, a pattern that no longer fits the module would show up as a long list of
  // unused commands instead of its real cause.
  ASSERT_FALSE(bridge.empty()) << "no command found in the bridge module";
  auto table_names = desktop::build_command_table().names();
  // set_difference needs both ranges sorted the same way, which the two sets provide.
  std::set<std::string> native(table_names.begin(), table_names.end());

  std::vector<std::string> unknown, unused, stale;
  std::ranges::set_difference(bridge, native, std::back_inserter(unknown));
  for (const auto& name : native)
    if (!bridge.contains(name) && !kNativeOnly.contains(name)) unused.push_back(name);
  // Keeps the list of exceptions current: a name removed from the command table has to leave
  // kNativeOnly too.
  for (const auto& name : kNativeOnly)
    if (!native.contains(name)) stale.push_back(name);
  EXPECT_TRUE(unknown.empty()) << "the bridge invokes commands the program does not have: " << joined(unknown);
  EXPECT_TRUE(unused.empty()) << "the program has commands the bridge never invokes: " << joined(unused);
  EXPECT_TRUE(stale.empty()) << "native-only commands missing from the table: " << joined(stale);
}

// Checked here for every command, walked or not: the walks' replay sees only the calls made.
TEST(BridgeCommands, EachCommandGetsTheArgumentKeysTheProgramReads) {
  auto table = desktop::build_command_table();
  for (const auto& [name, call] : bridge_commands()) {
    const auto* entry = table.find(name);
    if (!entry) continue;  // reported by the name check
    std::vector<std::string> keys, required;
    for (const auto& p : entry->params) {
      keys.push_back(p.key);
      if (p.required) required.push_back(p.key);
    }
    switch (call.form) {
      case BridgeCall::Form::Keyed:
        // The whole list is compared, so the command must read exactly this one key; a second
        // parameter fails the check even if it is optional.
        EXPECT_EQ(keys, std::vector<std::string>{call.key}) << name << " is sent the key " << call.key;
        break;
      case BridgeCall::Form::None:
        // Optional parameters are fine here, since a call without arguments merely leaves them
        // out.
        EXPECT_TRUE(required.empty()) << name << " is sent no argument but requires " << joined(required);
        break;
      case BridgeCall::Form::Record:
        // The source does not show the keys of a record, so all that can be checked is that the
        // command reads something.
        EXPECT_FALSE(keys.empty()) << name << " is sent a record of arguments but reads none";
        break;
    }
  }
}

TEST(CallLog, ReadsEachCallWithItsLineAndRefusesLinesThatAreNotCalls) {
  auto calls = parse_call_log(
      "{\"cmd\":\"get_platform\",\"args\":{}}\n\n{\"cmd\":\"login\",\"args\":{\"request\":{\"email\":\"a\"}}}"
      "\n"
      "{\"cmd\":\"sign_out\",\"args\":null}\n",
      "walk");
  ASSERT_TRUE(calls) << calls.error();
  ASSERT_EQ(calls->size(), 3u);
  EXPECT_EQ((*calls)[1].line, 3u);
  EXPECT_EQ((*calls)[1].cmd, "login");
  EXPECT_EQ(json::to_json((*calls)[1].args), R"({"request":{"email":"a"}})");
  EXPECT_TRUE((*calls)[2].args.is_null());

  struct Case {
    std::string text;
    std::string error;
  };
  // Errors begin with the log's name and the line number. Only the beginning is compared, which
  // leaves the JSON parser's own wording open in the first case.
  for (const auto& c : std::vector<Case>{
           {"{\"cmd\":\"a\",\"args\":{}}\n{\"cmd\":", "walk:2: "},
           {"{\"args\":{}}", "walk:1: no text \"cmd\""},
           {"{\"cmd\":7}", "walk:1: no text \"cmd\""},
           {"{\"cmd\":\"a\",\"args\":[1]}", "walk:1: \"args\" is neither an object nor null"},
       }) {
    auto bad = parse_call_log(c.text, "walk");
    ASSERT_FALSE(bad) << c.text;
    EXPECT_TRUE(bad.error().starts_with(c.error)) << bad.error();
  }
}

// Text that begins with a slash gets the sandbox folder in front, inside arrays and nested objects
// too, and the host becomes the loopback address. A slash further in, as in SHA256:x/y, changes
// nothing, and numbers and keys stay as they were.
TEST(CallLog, SandboxMovesFoldersAndServersButKeepsTheShape) {
  auto args = json::from_json_text<json::Value>(
      R"({"request":{"root_path":"/media/alex/Backup","host":"nas.local","port":22,"names":["/a","b"],)"
      R"("cleanup_type":{"DaysAfterLastBackup":45},"destination":{"CustomPath":"/home/alex"},"key":"SHA256:x/y"}})");
  ASSERT_TRUE(args);
  EXPECT_EQ(
      json::to_json(sandboxed(*args, "/sb")),
      R"({"request":{"root_path":"/sb/media/alex/Backup","host":"127.0.0.1","port":22,"names":["/sb/a","b"],)"
      R"("cleanup_type":{"DaysAfterLastBackup":45},"destination":{"CustomPath":"/sb/home/alex"},"key":"SHA256:x/y"}})");
}

// Compares the arguments sent with what the program writes back after reading them. A missing key
// is reported by its path, such as b.d or b[1].y. A key sent as null may be missing, and a value
// that comes back in another shape, such as an array turned into an object, is not reported.
TEST(CallLog, UnreadKeysAreThoseTheProgramDoesNotGiveBack) {
  struct Case {
    std::string sent;
    std::string understood;
    std::vector<std::string> unread;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"a":1,"b":{"c":2,"d":3}})", R"({"a":1,"b":{"c":2}})", {"b.d"}},
           {R"({"a":null,"b":[{"x":1},{"y":2}]})", R"({"b":[{"x":1},{}]})", {"b[1].y"}},
           {R"({"r":[1,2]})", R"({"r":{"p":1,"q":2}})", {}},
           {R"({"k":{"DaysAfterLastBackup":4}})", R"({"k":{"DaysAfterLastBackup":4}})", {}},
           {R"({"gone":"x"})", R"({})", {"gone"}},
       }) {
    auto sent = json::from_json_text<json::Value>(c.sent);
    auto understood = json::from_json_text<json::Value>(c.understood);
    ASSERT_TRUE(sent && understood) << c.sent;
    EXPECT_EQ(unread_keys(*sent, *understood), c.unread) << c.sent;
  }
}

class ReplayTest : public CallReplayTest {};

TEST_F(ReplayTest, ReportsTheCallsTheDispatcherRefusesAndTheKeysNoCommandReads) {
  auto calls = parse_call_log(
      R"({"cmd":"get_platform","args":null}
{"cmd":"Login","args":{}}
{"cmd":"login","args":{}}
{"cmd":"login","args":{"request":5}}
{"cmd":"login","args":{"request":{"email":"nobody@example.com","password":"wrong"}}}
{"cmd":"enable_auto_backup","args":{"interval_minutes":"60"}}
{"cmd":"plugin:opener|open_url","args":{"url":"https://example.com"}}
{"cmd":"sign_out","args":{}}
{"cmd":"list_bin_versions","args":{"backup_config_id":"6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c"}}
{"cmd":"add_google_drive_storage","args":{"storage_name":"Drive"}}
{"cmd":"list_bin_versions","args":{"backup_config_id":"6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c","backupConfigId":"x"}}
{"cmd":"login","args":{"request":{"email":"nobody@example.com","password":"wrong","remember":true,"device":null}}}
)",
      "crafted");
  ASSERT_TRUE(calls) << calls.error();
  auto refusals = replay(*calls);

  struct Expected {
    std::size_t line;
    std::string reason;
  };
  const std::vector<Expected> expected = {
      {2, "unknown command: Command Login not found"},
      {3, "missing key: invalid args `request` for command `login`: command login missing required key request"},
      {4, "invalid args: invalid args `request` for command `login`: "},
      {6, "invalid args: invalid args `interval_minutes` for command `enable_auto_backup`: "},
      {7, "not allowed: Command plugin:opener|open_url not allowed by ACL"},
      {11, "unread key: backupConfigId"},
      {12, "unread key: request.remember"},
  };
  // The loop below indexes both lists together, so a difference in length has to end the test
  // first. The lambda runs only on failure and lists all refusals.
  ASSERT_EQ(refusals.size(), expected.size()) << [&] {
    std::string all;
    for (const auto& r : refusals) all += r.to_string("crafted") + "\n";
    return all;
  }();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(refusals[i].line, expected[i].line);
    EXPECT_TRUE(refusals[i].reason.starts_with(expected[i].reason)) << refusals[i].reason;
  }
}

}  // namespace
}  // namespace vm::test
