/*
 * Tests the way from a call in the window to a command and back. A call passes a check of its name
 * and origin, plug-in calls also a permission table, then its JSON arguments are decoded by key,
 * and the command runs on another thread and answers with JSON or a rejection. Most tests drive a
 * headless shell with a small table of stub commands, whose replies show what reached them. Others
 * cover event subscriptions, very large argument objects and the command table by itself.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api_types/auth.h"
#include "support/desktop/headless_app.h"
#include "support/files/temp_dir.h"

namespace vm::desktop {
namespace {

using namespace std::chrono_literals;

// Echoes the e-mail, so the reply shows which value the decoder put into that field.
CommandResult<std::string> login_stub(const App&, api::LoginRequest request) { return request.email; }

// Each entry stands for one shape of command: a struct argument, an optional one, two in a fixed
// order, none at all, no result, a failure, and two that show where and for how long a command
// runs.
std::shared_ptr<const CommandTable> test_table() {
  auto table = std::make_shared<CommandTable>();
  table->add("login", login_stub, arg<api::LoginRequest>("request"));
  table->add(
      "set_label",
      [](const App&, std::optional<std::string> label) -> CommandResult<std::string> {
        return label.value_or("<none>");
      },
      arg<std::optional<std::string>>("label"));
  table->add(
      "pair",
      [](const App&, std::string a, std::uint32_t b) -> CommandResult<std::string> { return a + std::to_string(b); },
      arg<std::string>("a"), arg<std::uint32_t>("b"));
  table->add("no_args", [](const App&) -> CommandResult<bool> { return true; });
  table->add("nothing", [](const App&) -> CommandResult<void> { return {}; });
  table->add("fails", [](const App&) -> CommandResult<void> {
    return std::unexpected(command_error_from_api(ApiClientError::transport(make_cause("Transport", "refused"))));
  });
  table->add("thread", [](const App&) -> CommandResult<std::string> {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return id.str();
  });
  // Reaches the service: a held reply holds the command.
  table->add("slow", [](const App& app) -> CommandResult<bool> {
    // Blocks until the service replies. The content does not matter, just that a reply came.
    auto reply = app.state.services->user_api.verify_email({"a@example.com", "123456"});
    return reply.has_value();
  });
  return table;
}

// Puts the stub table in place of the program's own commands.
class RouterTest : public test::HeadlessAppTest {
 protected:
  std::shared_ptr<const CommandTable> commands() override { return test_table(); }
};

TEST_F(RouterTest, RefusesCallsWithThePlainTextsTheWindowReadsAsInternal) {
  struct Case {
    std::string name;
    std::string args;
    CallOrigin origin;
    std::string text;
  };
  // Each of these three differs in a single field from a caller that is let through: the address,
  // the flag, or the window name, where "Main" against "main" is enough to be refused.
  const CallOrigin other_origin{"main", true, "http://127.0.0.1:8080"};
  const CallOrigin iframe{"main", false, std::string(kAppOrigin)};
  const CallOrigin other_window{"Main", true, std::string(kAppOrigin)};
  // The rows also fix the order of the checks. Names are matched exactly, without trimming or
  // folding case. The origin comes before the permission table, so an event command from an iframe
  // is refused for its page. Arguments come last: they must be a JSON object, a missing key is
  // told apart from a wrong type, and a struct may also be given as an array, but with exactly its
  // number of fields.
  std::vector<Case> cases = {
      {"nope", "{}", {}, "Command nope not found"},
      {"LOGIN", "{}", {}, "Command LOGIN not found"},
      {"login ", "{}", {}, "Command login  not found"},
      {"plugin:dialog|open", "{}", {}, "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:folder-picker|pick", "{}", {}, "Command plugin:folder-picker|pick not allowed by ACL"},
      {"login", "{}", other_origin, "Command login not allowed from this page"},
      {"login", "{}", iframe, "Command login not allowed from this page"},
      {"plugin:event|listen", R"({"event":"x","handler":1})", iframe,
       "Command plugin:event|listen not allowed from this page"},
      {"no_args", "{}", other_window, "Command no_args not allowed from this page"},
      {"login", "{}", {}, "invalid args `request` for command `login`: command login missing required key request"},
      {"login",
       R"({"request":null})",
       {},
       "invalid args `request` for command `login`: invalid type: null, expected struct LoginRequest"},
      {"login",
       R"({"request":{"email":"a@example.com"}})",
       {},
       "invalid args `request` for command `login`: missing field `password`"},
      {"login",
       R"({"request":{"email":5,"password":"p"}})",
       {},
       "invalid args `request` for command `login`: invalid type: integer `5`, expected a string"},
      {"login",
       R"({"request":["a@example.com"]})",
       {},
       "invalid args `request` for command `login`: invalid length 1, expected struct LoginRequest with 2 elements"},
      {"login",
       R"({"request":["a@example.com","p",true]})",
       {},
       "invalid args `request` for command `login`: invalid length 3, expected fewer elements in array"},
      {"login", "[1]", {}, "invalid args `request` for command `login`: invalid type: sequence, expected a map"},
      {"login",
       R"("raw")",
       {},
       "invalid args `request` for command `login`: invalid type: string \"raw\", expected a map"},
      {"set_label", "7", {}, "invalid args `label` for command `set_label`: invalid type: integer `7`, expected a map"},
      {"set_label",
       R"({"label":3})",
       {},
       "invalid args `label` for command `set_label`: invalid type: integer `3`, expected a string"},
      // The first refused parameter in declared order is the one named.
      {"pair", R"({"b":-1})", {}, "invalid args `a` for command `pair`: command pair missing required key a"},
      {"pair",
       R"({"a":"x","b":-1})",
       {},
       "invalid args `b` for command `pair`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    auto outcome = shell->invoke(c.name, c.args, c.origin);
    EXPECT_FALSE(outcome.ok) << c.name << " " << c.args;
    // The row's name, arguments and raw reply are printed on failure, since many rows share a
    // command name.
    EXPECT_EQ(outcome.rejection_text(), c.text) << c.name << " " << c.args << " -> " << outcome.json;
  }
}

TEST(RouterPermissions, PluginCallsAreAskedOfThePermissionTable) {
  // The program's own table: the two event commands only, from the window "main".
  test::TempDir dir;
  // No permission is passed here, so the default table is in force.
  HeadlessShell program({.data_dir = dir.path(), .commands = test_table()});
  ASSERT_TRUE(program.set_up());
  EXPECT_TRUE(program.invoke("plugin:event|listen", R"({"event":"x","handler":1})").ok);
  EXPECT_EQ(program.invoke("plugin:event|emit").rejection_text(), "Command plugin:event|emit not allowed by ACL");

  // Another table: what it admits gets past the check (and finds no plug-in here), what it
  // leaves out is refused, the event commands included.
  auto table = std::make_shared<config::ResolvedPermissions>();
  // The grant admits this one command, for the window "main" and local pages.
  table->allowed["plugin:dialog|open"] = {
      config::CommandGrant{std::nullopt, {"main"}, {}, config::OriginKind::Local, ""}};
  test::TempDir other_dir;
  HeadlessShell other({.data_dir = other_dir.path(), .commands = test_table(), .permission = plugin_permission(table)});
  ASSERT_TRUE(other.set_up());
  // "Not found" is the proof that the permission check was passed, because a refused call would
  // say "not allowed by ACL".
  EXPECT_EQ(other.invoke("plugin:dialog|open").rejection_text(), "Command plugin:dialog|open not found");
  EXPECT_EQ(other.invoke("plugin:event|listen", R"({"event":"x","handler":1})").rejection_text(),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_TRUE(other.invoke("no_args").ok) << "the application's own commands skip the table";
}

TEST_F(RouterTest, DecodesArgumentsByKeyAndRepliesWithJson) {
  struct Case {
    std::string name;
    std::string args;
    std::string reply;
  };
  // Keys may come in any order and unknown ones are ignored, even for a command without arguments.
  // An array fills a struct in the order of its fields, so its first element is the e-mail. A
  // command without a result replies null.
  std::vector<Case> cases = {
      {"login", R"({"request":{"email":"a@example.com","password":"p"}})", R"("a@example.com")"},
      {"login", R"({"request":["b@example.com","p"],"unused":[1,2]})", R"("b@example.com")"},
      {"login", R"({"request":{"password":"p","email":"c@example.com","extra":{}}})", R"("c@example.com")"},
      {"set_label", "{}", R"("<none>")"},
      {"set_label", R"({"label":null})", R"("<none>")"},
      {"set_label", R"({"label":""})", R"("")"},
      {"pair", R"({"b":7,"a":"x"})", R"("x7")"},
      {"no_args", "{}", "true"},
      {"no_args", R"({"anything":"at all"})", "true"},
      {"nothing", "{}", "null"},
  };
  for (const auto& c : cases) {
    auto outcome = shell->invoke(c.name, c.args);
    EXPECT_TRUE(outcome.ok) << c.name << " " << c.args << " -> " << outcome.json;
    EXPECT_EQ(outcome.json, c.reply) << c.name << " " << c.args;
  }
}

TEST_F(RouterTest, AFailedCommandRejectsWithItsCodeAndMessage) {
  auto outcome = shell->invoke("fails");
  EXPECT_FALSE(outcome.ok);
  // The transport's cause "refused" is not part of the reply.
  EXPECT_EQ(outcome.json, R"({"code":"internal","message":"transport error"})");
  EXPECT_EQ(outcome.command_error(), CommandError::internal("transport error"));
}

TEST_F(RouterTest, CommandsRunOffTheCallingThread) {
  std::ostringstream caller;
  caller << std::this_thread::get_id();
  auto first = shell->invoke_async("thread");
  auto second = shell->invoke_async("thread");
  for (auto* f : {&first, &second}) {
    auto outcome = f->get();
    ASSERT_TRUE(outcome.ok);
    // The reply is a JSON string, so the caller's id is quoted before comparing. The two commands
    // may share a thread, as long as it is not this one.
    EXPECT_NE(outcome.json, "\"" + caller.str() + "\"");
  }
}

TEST_F(RouterTest, CommandsHeldByASlowServiceDoNotHoldUpAQuickOne) {
  constexpr int kHeld = 4;
  std::promise<void> release;
  // The fault applies to the first four requests, and they all wait on one shared future, so a
  // single release frees them together.
  service.http().add_fault("POST", "/auth/verify-email",
                           {.kind = test::Fault::Kind::Hold, .times = kHeld, .release = release.get_future().share()});
  std::vector<std::future<InvokeOutcome>> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(shell->invoke_async("slow"));
  // Polls for about five seconds at most, until each of the held commands has reached the service.
  for (int i = 0; i < 1000 && service.http().count("POST", "/auth/verify-email") < kHeld; ++i)
    std::this_thread::sleep_for(5ms);
  // Without this the quick command might run before the others are stuck, and the test would prove
  // nothing.
  ASSERT_EQ(service.http().count("POST", "/auth/verify-email"), kHeld);

  auto quick = shell->invoke_async("no_args");
  // The limit is generous, but the wait ends as soon as the reply is there.
  ASSERT_EQ(quick.wait_for(30s), std::future_status::ready) << "a quick command waited behind held ones";
  EXPECT_EQ(quick.get().json, "true");
  // Waiting for zero time just asks for the state, so a timeout here means still held.
  for (auto& h : held) EXPECT_EQ(h.wait_for(0ms), std::future_status::timeout) << "a held reply came back early";

  release.set_value();
  for (auto& h : held) EXPECT_TRUE(h.get().ok);
}

TEST_F(RouterTest, SubscriptionsDeliverEventsInOrderUntilUnsubscribed) {
  auto listen = shell->invoke("plugin:event|listen", R"({"event":"tick","handler":7})");
  ASSERT_TRUE(listen.ok) << listen.json;
  // The reply to a subscription is its id as a bare JSON number, which is what unlisten needs
  // later.
  std::uint64_t id = std::stoull(listen.json);
  // A second subscription to another event must receive no tick and must outlive the removal of
  // the first.
  auto other = shell->invoke("plugin:event|listen", R"({"event":"other","handler":8})");
  ASSERT_TRUE(other.ok);

  // Payloads are JSON text already, so "1" travels as the number 1.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(app().shell.events->emit("tick", std::to_string(i)));
  auto deliveries = shell->deliveries();
  // Three and not more: the subscription to "other" received nothing.
  ASSERT_EQ(deliveries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(deliveries[i].event, "tick");
    EXPECT_EQ(deliveries[i].id, id);
    EXPECT_EQ(deliveries[i].handler, 7u);
    EXPECT_EQ(deliveries[i].payload_json, std::to_string(i + 1));
  }

  auto unlisten = shell->invoke("plugin:event|unlisten", R"({"event":"tick","eventId":)" + std::to_string(id) + "}");
  ASSERT_TRUE(unlisten.ok) << unlisten.json;
  ASSERT_TRUE(app().shell.events->emit("tick", "4"));
  // Reading the deliveries does not empty the list, so three means that the fourth tick was not
  // delivered. The emit itself still succeeds without a listener.
  EXPECT_EQ(shell->deliveries().size(), 3u);
  EXPECT_EQ(shell->event_hub().subscriptions("other"), 1u);

  // The event commands decode their arguments by the same rules and refuse with the same texts as
  // the others.
  EXPECT_EQ(
      shell->invoke("plugin:event|listen", R"({"event":"tick"})").rejection_text(),
      "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key "
      "handler");
}

TEST(CallArgs, ReadsEveryMemberOfALargeObjectAndTheLastOfAKeyGivenTwice) {
  // 100k distinct keys once took a quarter of a minute: each key searched all before it.
  std::string text = "{";
  for (int i = 0; i < 100'000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats two of the keys above with other values, and in both cases the later one must win.
  // Lookups return the value as raw JSON text, so a string keeps its quotes and an array stays as
  // written.
  text += R"("k5":"again","k99999":[1,{"a":2}],"label":"last"})";
  auto args = CallArgs::parse(std::string_view(text));
  // A null refusal means that the text was accepted as an object.
  ASSERT_EQ(args.refusal(), nullptr);
  EXPECT_EQ(args.find("k0"), "0");
  EXPECT_EQ(args.find("k50000"), "50000");
  EXPECT_EQ(args.find("k5"), R"("again")");
  EXPECT_EQ(args.find("k99999"), R"([1,{"a":2}])");
  EXPECT_EQ(args.find("label"), R"("last")");
  // One past the last key, then a key in the wrong case: neither is found.
  EXPECT_EQ(args.find("k100000"), std::nullopt);
  EXPECT_EQ(args.find("K0"), std::nullopt);
}

TEST_F(RouterTest, ACallWithManyKeysIsAnswered) {
  std::string text = "{";
  for (int i = 0; i < 100'000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The wanted key is the last, behind 100,000 that the command does not use, so the whole object
  // has to be read before it is found.
  text += R"("label":"Backing up"})";
  auto outcome = shell->invoke("set_label", text);
  EXPECT_TRUE(outcome.ok) << outcome.json;
  EXPECT_EQ(outcome.json, R"("Backing up")");
}

TEST(CommandTable, RefusesANameRegisteredTwice) {
  CommandTable table;
  table.add("no_args", [](const App&) -> CommandResult<void> { return {}; });
  // A second registration throws instead of silently replacing the first command.
  EXPECT_THROW(table.add("no_args", [](const App&) -> CommandResult<void> { return {}; }), std::logic_error);
}

}  // namespace
}  // namespace vm::desktop
