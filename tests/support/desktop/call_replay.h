#pragma once
// Replays the calls a page made (the walks' calls.jsonl, one {"cmd","args"} object a line)
// through the program's own dispatcher, to find the calls the native side would refuse
// before any command runs: a name it does not know, a key it misses, an argument it cannot
// read, or a key it never reads. What a command answers is not judged: the service double's account is not
// the one the page was shown.
//
//   class MyReplay : public vm::test::CallReplayTest {};
//   TEST_F(MyReplay, ...) {
//     auto calls = vm::test::read_call_log(path);
//     for (const auto& refusal : replay(*calls)) ADD_FAILURE() << refusal.to_string("auth");
//   }
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/json/value.h"
#include "commands/commands.h"
#include "domain/secret_key.h"
#include "support/desktop/headless_app.h"
#include "support/files/temp_dir.h"
#include "support/processes/scoped_env.h"

namespace vm::test {

struct LoggedCall {
  std::size_t line = 0;
  std::string cmd;
  // As logged; null when the page passed none.
  json::Value args;
};

// The calls of one log, blank lines skipped. A line that is not an object with a text "cmd"
// (and "args" an object or null) is an error naming the file and line.
std::expected<std::vector<LoggedCall>, std::string> read_call_log(const std::filesystem::path& file);
std::expected<std::vector<LoggedCall>, std::string> parse_call_log(std::string_view text, std::string_view name);

// Why the dispatcher refused the call, or nothing when the call reached its command. Every
// plain-text rejection is the dispatcher's (unknown name, refused arguments, a plug-in name
// not granted); a command's own failure is a {code, message} object.
std::optional<std::string> dispatcher_refusal(const desktop::InvokeOutcome& outcome);

// The arguments with every absolute path moved under `root` and every "host" text pointed at
// loopback: a log names the folders and servers the page was shown, which the replay must not
// touch. Keys, kinds and every other value stay as logged.
json::Value sandboxed(const json::Value& args, const std::filesystem::path& root);

// The keys of `sent` that `understood` (the same value as the program read it back) lacks,
// as paths ("request.exclusion_config.entries[0].data"): what the program silently drops. A
// null counts as absent; where the two differ in kind (a record sent in its array form) the
// comparison stops.
std::vector<std::string> unread_keys(const json::Value& sent, const json::Value& understood,
                                     const std::string& path = {});

struct CallFault {
  std::size_t line = 0;
  std::string cmd;
  std::string reason;
  std::string to_string(std::string_view log) const;
};

// A headless program with a signed-in, unlocked account whose computer is registered, and
// facilities that answer at once: no browser (sign-ins fail), cancelled folder dialogs, a
// biometric vault that verifies, known folders and $HOME in a sandbox, storages reached only
// on loopback, no updates configured.
class CallReplayTest : public HeadlessAppTest {
 protected:
  void SetUp() override;
  void before_set_up(desktop::HeadlessShell& shell) override;
  std::shared_ptr<const desktop::CommandTable> commands() override { return table_; }

  // Each call in turn, the account's tokens, keys and device put back before each (a logged
  // sign-in or sign-out must not leave the rest of the log behind the guards). A call is
  // reported when the dispatcher refuses it, and when it carries a key or field the command
  // does not read. Stops at a call that gets no answer within `answer_wait`.
  std::vector<CallFault> replay(const std::vector<LoggedCall>& calls,
                                std::chrono::seconds answer_wait = std::chrono::seconds(60));

  TempDir sandbox;

 private:
  void restore_account();
  std::vector<std::string> unread(const std::string& cmd, const json::Value& args) const;

  std::shared_ptr<const desktop::CommandTable> table_ =
      std::make_shared<const desktop::CommandTable>(desktop::build_command_table());

  ScopedEnv home_{"HOME", (sandbox / "home").string()};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (sandbox / "home/.config").string()};
  ScopedEnv data_home_{"XDG_DATA_HOME", (sandbox / "home/.local/share").string()};
  ScopedEnv cache_home_{"XDG_CACHE_HOME", (sandbox / "home/.cache").string()};
  std::optional<SecretKey> dek_;
  std::optional<Uuid> device_;
  ServiceTokens tokens_;
};

}  // namespace vm::test
