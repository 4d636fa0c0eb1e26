/*
 * Turns a log of calls into faults by sending each call through the headless shell and examining
 * the answer. Parsing yields the calls; for each one replay puts the account state back, redirects
 * paths and hosts into the sandbox, invokes the command, then looks for a refusal and, failing
 * that, for keys that went unread. SetUp has to finish first, because it fills the tokens, key and
 * device that are put back before every call.
 */
#include "support/desktop/call_replay.h"

#include <future>

#include "domain/dek.h"
#include "shell/machine_id.h"

namespace vm::test {

std::expected<std::vector<LoggedCall>, std::string> parse_call_log(std::string_view text, std::string_view name) {
  std::vector<LoggedCall> calls;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still read: the search gives npos, the line takes all the
    // rest, and the emptied text ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Blank lines are skipped after being counted, so reported numbers match the log. The carriage
    // return in the set makes an empty line of a CRLF log blank too.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto bad = [&](std::string_view why) {
      return std::unexpected(std::string(name) + ":" + std::to_string(line_no) + ": " + std::string(why));
    };
    auto entry = json::from_json_text<json::Value>(line);
    if (!entry) return bad(entry.error().to_string());
    const json::Value* cmd = entry->find("cmd");
    if (!cmd || !cmd->is_string()) return bad("no text \"cmd\"");
    const json::Value* args = entry->find("args");
    if (args && !args->is_null() && !args->is_object()) return bad("\"args\" is neither an object nor null");
    calls.push_back({line_no, cmd->as_string(), args ? *args : json::Value()});
  }
  return calls;
}

std::expected<std::vector<LoggedCall>, std::string> read_call_log(const std::filesystem::path& file) {
  if (!std::filesystem::is_regular_file(file)) return std::unexpected(file.string() + ": no such log");
  return parse_call_log(read_file(file), file.string());
}

std::optional<std::string> dispatcher_refusal(const desktop::InvokeOutcome& outcome) {
  auto text = outcome.rejection_text();
  if (!text) return std::nullopt;
  // The message's wording decides the kind. The two fixed openings are tested before the loose
  // search for " not allowed ", so an argument error that happens to contain those words is still
  // reported as an argument error.
  auto kind = [&]() -> std::string_view {
    if (text->starts_with("Command ") && text->ends_with(" not found")) return "unknown command";
    if (text->starts_with("invalid args `"))
      return text->find(" missing required key ") != std::string::npos ? "missing key" : "invalid args";
    if (text->find(" not allowed ") != std::string::npos) return "not allowed";
    return "plain-text rejection";
  }();
  return std::string(kind) + ": " + *text;
}

json::Value sandboxed(const json::Value& args, const std::filesystem::path& root) {
  // Joining an absolute path to the root would discard the root, hence relative_path:
  // "/data/a.txt" under "/tmp/r" becomes "/tmp/r/data/a.txt". Text without a leading slash is left
  // alone.
  if (args.is_string() && args.as_string().starts_with('/'))
    return json::Value((root / std::filesystem::path(args.as_string()).relative_path()).string());
  if (args.is_array()) {
    json::Value::Array out;
    for (const auto& v : args.as_array()) out.push_back(sandboxed(v, root));
    return out;
  }
  if (args.is_object()) {
    json::Value::Object out;
    // The host rule applies to members at any depth and comes before the recursion; a "host" that
    // is not text is walked like any other value.
    for (const auto& m : args.as_object())
      out.push_back(
          {m.key, m.key == "host" && m.value.is_string() ? json::Value("127.0.0.1") : sandboxed(m.value, root)});
    return out;
  }
  return args;
}

// Walks both values together and builds the path on the way down. Sent {"a":{"b":1,"c":2}} against
// understood {"a":{"b":1}} gives "a.c".
std::vector<std::string> unread_keys(const json::Value& sent, const json::Value& understood, const std::string& path) {
  std::vector<std::string> out;
  if (sent.is_object() && understood.is_object()) {
    for (const auto& [key, value] : sent.as_object()) {
      std::string at = path.empty() ? key : path + "." + key;
      if (const json::Value* read = understood.find(key)) {
        auto inner = unread_keys(value, *read, at);
        out.insert(out.end(), inner.begin(), inner.end());
      } else if (!value.is_null()) {
        // A missing object is reported once, under its own key, without listing what it contains.
        out.push_back(at);
      }
    }
  } else if (sent.is_array() && understood.is_array() && sent.as_array().size() == understood.as_array().size()) {
    // Elements are paired by position, which means something only while both arrays have the same
    // length; with differing lengths nothing below this point is reported.
    for (std::size_t i = 0; i < sent.as_array().size(); ++i) {
      auto inner = unread_keys(sent.as_array()[i], understood.as_array()[i], path + "[" + std::to_string(i) + "]");
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

std::string CallFault::to_string(std::string_view log) const {
  return std::string(log) + ":" + std::to_string(line) + " " + cmd + ": " + reason;
}

// Called by the base SetUp once the shell exists but before its own set-up runs, so the shell
// starts with these facilities and routes already in place.
void CallReplayTest::before_set_up(desktop::HeadlessShell& s) {
  // A sign-in page is never visited, so a sign-in fails at once instead of waiting for the
  // browser to come back.
  s.opener().set_browser([](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no browser in the replay"));
  });
  s.vault().set_status({true, "Auto"});
  // The empty name makes Home the sandbox's home folder itself, the same folder $HOME points at;
  // the others lie beneath it.
  for (auto [which, rel] : {std::pair{desktop::KnownFolder::Home, ""},
                            {desktop::KnownFolder::Desktop, "Desktop"},
                            {desktop::KnownFolder::Documents, "Documents"},
                            {desktop::KnownFolder::Pictures, "Pictures"},
                            {desktop::KnownFolder::Downloads, "Downloads"}})
    s.known_folders().set(which, sandbox / "home" / rel);
  // Port 9 (discard) is not served here: every storage and provider request is refused on
  // loopback at once.
  auto& routes = s.peer_routes();
  routes.s3 = S3TestRoute{.port = 9, .extra_ca_pem = {}, .stall_timeout = std::chrono::seconds(5)};
  routes.google.accounts_base = routes.google.oauth_token_base = routes.google.api_base = "http://127.0.0.1:9";
  routes.microsoft.login_base_url = routes.microsoft.graph_base_url = "http://127.0.0.1:9";
  // These waits stay far below the 60 s that replay allows an answer by default, so a connection
  // that hangs can fail within its command instead of ending the replay.
  routes.sftp.connect_timeout = routes.sftp.auth_timeout = std::chrono::seconds(5);
  routes.sign_in_wait = std::chrono::seconds(2);
}

void CallReplayTest::SetUp() {
  std::filesystem::create_directories(sandbox / "home");
  HeadlessAppTest::SetUp();
  // A fatal assertion in the base SetUp returns only from that method; without this check the
  // sign-in would run on a shell that was never set up.
  if (HasFatalFailure()) return;
  sign_in();
  // sign_in does not hand out the tokens it stores, so another pair is issued to be kept for
  // restore_account.
  tokens_ = service.issue_tokens(user_id);
  dek_ = unlock();
  device_ = register_device();
}

// Dereferences the key and device without a check, so it may run only after SetUp has filled them.
// The key is cloned because the same one is needed again before the next call.
void CallReplayTest::restore_account() {
  const auto& state = app().state;
  state.services->user_api.connection().store_tokens(
      {SecretText(tokens_.access_token), SecretText(tokens_.refresh_token)});
  state.user_id->set(Uuid::parse_hyphenated(user_id));
  state.keys->set(dek_->clone(), derive_keys(*dek_).value());
  state.device_id->set(*device_);
}

// Rebuilds the arguments from what each declared parameter reads back, then compares them with
// what was sent. A top-level key that no parameter declares never enters the rebuilt object and so
// shows up as unread.
std::vector<std::string> CallReplayTest::unread(const std::string& cmd, const json::Value& args) const {
  const desktop::CommandTable::Entry* entry = table_->find(cmd);
  if (!entry || !args.is_object()) return {};
  json::Value understood = json::Value::Object{};
  for (const auto& param : entry->params) {
    const json::Value* sent = args.find(param.key);
    // Skipping nulls creates no false report, since unread_keys ignores a null that has no
    // counterpart.
    if (!sent || sent->is_null()) continue;
    auto read = param.read_back(json::to_json(*sent));
    if (!read) return {};  // refused: the dispatcher says why
    understood.set(param.key, *json::from_json_text<json::Value>(*read));
  }
  return unread_keys(args, understood);
}

std::vector<CallFault> CallReplayTest::replay(const std::vector<LoggedCall>& calls, std::chrono::seconds answer_wait) {
  std::vector<CallFault> faults;
  for (const auto& call : calls) {
    restore_account();
    // The window's bridge sends an empty object when the page gives no arguments.
    json::Value args = call.args.is_null() ? json::Value(json::Value::Object{}) : sandboxed(call.args, sandbox.path());
    auto answer = shell->invoke_async(call.cmd, json::to_json(args));
    // The unanswered call may still be working on the account state that restore_account would
    // rewrite for the next call, so the rest of the log is not tried.
    if (answer.wait_for(answer_wait) != std::future_status::ready) {
      faults.push_back({call.line, call.cmd, "no answer within " + std::to_string(answer_wait.count()) + " s"});
      break;
    }
    // A refusal yields one fault and skips the key check; a call that got through can yield
    // several, one for each unread key.
    if (auto why = dispatcher_refusal(answer.get())) {
      faults.push_back({call.line, call.cmd, std::move(*why)});
      continue;
    }
    for (auto& key : unread(call.cmd, args)) faults.push_back({call.line, call.cmd, "unread key: " + key});
  }
  return faults;
}

}  // namespace vm::test
