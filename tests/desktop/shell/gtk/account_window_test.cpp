// The account road driven from a page in the real window (WebKitGTK on a private Xvfb),
// through the program's own command table, against the service double.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "commands/commands.h"
#include "commands/session_commands.h"
#include "doubles/service/service_double.h"
#include "gtk_test_support.h"
#include "models/tray_menu.h"
#include "program/setup.h"
#include "router/router.h"
#include "shell/gtk/gtk_main_thread.h"
#include "shell/gtk/gtk_window.h"
#include "shell/headless/headless_facilities.h"
#include "support/files/temp_dir.h"

namespace vm::desktop {
namespace {

using test::run_in_page;
using test::spin_until;

class AccountWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::gtk_display();
    // The window's service clients may keep a connection open past the test; a short
    // keep-alive keeps that from holding up the double's end.
    service.http().server().set_keep_alive_timeout(1);
    service.start();
    window = GtkMainWindow::create(
        {},
        [](std::string_view) {
          return AssetReply{200, "text/html", "", "<!doctype html><html><body></body></html>"};
        },
        main, hub, std::make_shared<HeadlessOpener>());
    Shell shell = test::headless_window_shell(main, pool, hub, window, data.path());
    app = setup_app(shell, service.base_url(), data.path()).value();
    window->attach(
        std::make_shared<const Router>(std::make_shared<const CommandTable>(build_command_table()), *app, hub), [] {});
    // As the program's start connects it.
    window->on_page_replaced([weak = std::weak_ptr<const App>(app)] {
      if (auto live = weak.lock()) note_page_replaced(*live);
    });
    window->load();
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(spin_until([&] { return run_in_page(view(), "return typeof window.vaultmere;") == R"("object")"; }));
  }

  void TearDown() override {
    test::shut_down_pool(*pool);
    window.reset();
    app.reset();
  }

  WebKitWebView* view() const { return window->web_view(); }

  // The page's calls, one after another; each answer as the page holds it: {ok, value} or
  // {ok, error}.
  json::Value page_calls(const std::string& calls) {
    auto text = json::from_json_text<std::string>(run_in_page(view(), R"(
        const answers = [];
        for (const [name, args] of )" + calls + R"() {
          try { answers.push({ok: true, value: await window.vaultmere.core.invoke(name, args)}); }
          catch (e) { answers.push({ok: false, error: e}); }
        }
        return JSON.stringify(answers);)"));
    if (!text) return json::Value("page gave no answer");
    return json::from_json_text<json::Value>(*text).value();
  }

  test::ServiceDouble service;
  test::TempDir data;
  std::shared_ptr<GtkMainThread> main = std::make_shared<GtkMainThread>();
  std::shared_ptr<CommandPool> pool = std::make_shared<CommandPool>();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<GtkMainWindow> window;
  std::shared_ptr<const App> app;
};

std::string value_of(const json::Value& answer) {
  EXPECT_TRUE(answer.find("ok")->as_bool()) << json::to_json(answer);
  const json::Value* value = answer.find("value");
  return value ? json::to_json(*value) : "none";
}

// The processes under this one that WebKit runs pages in.
std::vector<pid_t> page_processes() {
  std::map<pid_t, std::pair<pid_t, std::string>> parent_and_name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t pid = std::atoi(line.c_str());
    pid_t parent = std::atoi(line.c_str() + close + 4);  // ") S ppid"
    parent_and_name[pid] = {parent, line.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> pages;
  for (const auto& [pid, info] : parent_and_name) {
    if (!info.second.starts_with("WebKitWebProces")) continue;
    for (pid_t up = info.first; up > 1 && parent_and_name.contains(up); up = parent_and_name[up].first)
      if (up == ::getpid()) {
        pages.push_back(pid);
        break;
      }
  }
  return pages;
}

TEST_F(AccountWindowTest, APageLoadedAgainFindsTheSessionAsItWasAndAWindowLockedStaysLocked) {
  struct Case {
    std::string what;
    std::function<void()> end_page;
  };
  const std::vector<Case> cases = {
      {"the page's process is killed",
       [] {
         auto pages = page_processes();
         ASSERT_FALSE(pages.empty()) << "no page process found";
         for (pid_t pid : pages) ::kill(pid, SIGKILL);
       }},
      {"the page reloads itself",
       [this] { ASSERT_EQ(run_in_page(view(), "setTimeout(() => location.reload(), 0); return 1;"), "1"); }},
  };
  auto user = service.create_verified_account("alex@example.com", "account-pw");
  auto set_up = page_calls(R"([['login', {request: {email: "alex@example.com", password: "account-pw"}}],
      ['setup_encryption', {request: {password: "enc-pw"}}]])");
  for (const auto& answer : set_up.as_array()) value_of(answer);
  EXPECT_EQ(window->page_loads(), 1);
  auto page_comes_back = [&](const Case& c) {
    int loads = window->page_loads();
    c.end_page();
    return spin_until([&] {
      return window->page_loads() == loads + 1 &&
             run_in_page(view(), "return typeof window.vaultmere;") == R"("object")";
    });
  };
  const std::string session = R"({"signed_in":true,"user_id":")" + user +
                              R"(","name":"Test User","email":"alex@example.com","encryption_setup_required":false,)";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before =
        page_calls(R"([['unlock_encryption', {request: {password: "enc-pw"}}], ['get_dashboard_stats', {}]])");
    for (const auto& answer : before.as_array()) value_of(answer);

    ASSERT_TRUE(page_comes_back(c)) << "the page did not come back";
    EXPECT_STREQ(webkit_web_view_get_uri(view()), "vaultmere://localhost/index.html");
    auto after = page_calls("[['get_session_state', {}], ['get_dashboard_stats', {}]]");
    EXPECT_EQ(value_of(after.as_array()[0]), session + R"("unlocked":true,"backup":null,"restore":null})");
    value_of(after.as_array()[1]);

    // The window's own Lock holds across a new page: the key stays for the jobs, and nothing
    // the window asks for uses it.
    value_of(page_calls("[['lock_window', {}]]").as_array()[0]);
    auto copies = service.wrapped_keys(user).size();
    ASSERT_TRUE(page_comes_back(c)) << "the page did not come back";
    auto locked = page_calls("[['get_session_state', {}], ['export_recovery_key', {}]]");
    EXPECT_EQ(value_of(locked.as_array()[0]), session + R"("unlocked":false,"backup":null,"restore":null})");
    EXPECT_EQ(json::to_json(locked.as_array()[1]),
              R"({"ok":false,"error":{"code":"internal","message":"Encryption not unlocked."}})");
    EXPECT_EQ(service.wrapped_keys(user).size(), copies) << "a recovery key was made without a password";
    EXPECT_TRUE(app->state.keys->held()) << "the Lock dropped the key the jobs use";
  }
}

TEST_F(AccountWindowTest, ThePageSignsUpInUnlocksRegistersAndGetsARecoveryKey) {
  const std::string account = R"({request: {name: "Alex", email: "alex@example.com", password: "account-pw"}})";
  auto signed_up = page_calls("[['signup_and_login', " + account + "]]");
  auto user = service.user_id("alex@example.com").value();
  EXPECT_EQ(value_of(signed_up.as_array()[0]), R"({"user_id":")" + user + R"(","email_verified":false})");

  std::string code = service.verification_code("alex@example.com").value();
  auto answers = page_calls(R"([
      ['verify_email', {request: {email: "alex@example.com", code: ")" +
                            code + R"("}}],
      ['login', {request: {email: "alex@example.com", password: "account-pw"}}],
      ['setup_encryption', {request: {password: "enc-pw"}}],
      ['get_or_create_device', {display_name: "work-laptop"}],
      ['unlock_encryption', {request: {password: "enc-pw"}}],
      ['unlock_encryption', {request: {password: "wrong"}}],
      ['export_recovery_key', {}]])");
  const auto& a = answers.as_array();
  ASSERT_EQ(a.size(), 7u) << json::to_json(answers);
  EXPECT_EQ(value_of(a[0]), R"({"message":"Email verified successfully","verified":true})");
  EXPECT_EQ(value_of(a[1]),
            R"({"access_token":"","refresh_token":"","user_id":")" + user +
                R"(","name":"Alex","email":"alex@example.com","role":"USER","encryption_setup_required":true})");
  EXPECT_EQ(value_of(a[2]), "null");
  auto devices = service.devices(user);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_NE(value_of(a[3]).find(R"("display_name":"work-laptop","platform":"linux")"), std::string::npos)
      << value_of(a[3]);
  EXPECT_EQ(app->state.device_id->get(), Uuid::parse_hyphenated(devices[0].id));
  EXPECT_EQ(value_of(a[4]), "null");
  EXPECT_EQ(json::to_json(a[5]), R"({"ok":false,"error":{"code":"internal","message":"Encryption failed"}})");
  auto recovery = json::from_json_text<std::string>(json::to_json(*a[6].find("value")->find("recovery_key")));
  ASSERT_TRUE(recovery) << json::to_json(a[6]);
  EXPECT_TRUE(recovery->starts_with("TQRW-")) << *recovery;

  // What the service now keeps, and the key the program holds, agree.
  auto keys = service.wrapped_keys(user);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(app->state.keys->unlocked());
  auto dek = app->state.keys->dek().value();
  app->state.keys->clear();
  auto unlocked = page_calls(R"([['unlock_with_recovery_key', {request: {recovery_key: ")" + *recovery + R"("}}]])");
  EXPECT_EQ(value_of(unlocked.as_array()[0]), "null");
  EXPECT_EQ(app->state.keys->dek(), dek);
}

}  // namespace
}  // namespace vm::desktop
