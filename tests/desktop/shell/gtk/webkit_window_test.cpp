#include "shell/gtk/gtk_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "api_types/download.h"
#include "doubles/common/loopback_http_server.h"
#include "gtk_test_support.h"
#include "models/tray_menu.h"
#include "program/setup.h"
#include "router/router.h"
#include "shell/gtk/gtk_main_thread.h"
#include "shell/headless/headless_facilities.h"
#include "support/files/temp_dir.h"

namespace vm::desktop {
namespace {

using namespace std::chrono_literals;
using test::run_in_page;
using test::spin_until;

std::shared_ptr<const CommandTable> window_test_table() {
  auto table = std::make_shared<CommandTable>();
  table->add(
      "echo", [](const App&, std::string text) -> CommandResult<std::string> { return text; },
      arg<std::string>("text"));
  table->add("fails", [](const App&) -> CommandResult<void> {
    return std::unexpected(CommandError::validation("bad \"input\""));
  });
  table->add("no_args", [](const App&) -> CommandResult<bool> { return true; });
  return table;
}

// A call from the top frame, as the page makes it: {ok, value} or {ok, error}, written by
// the page itself (keys in the order the page has them).
std::string invoke_from_page(WebKitWebView* view, const std::string& name, const std::string& args_json) {
  auto text = json::from_json_text<std::string>(run_in_page(
      view, "try { return JSON.stringify({ok: true, value: await window.vaultmere.core.invoke(" + json::to_json(name) +
                ", " + args_json + ")}); } catch (e) { return JSON.stringify({ok: false, error: e}); }"));
  return text ? *text : "no reply";
}

class WebKitWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::gtk_display();
    outside.route("GET", ".*",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("outside", "text/plain"); });
    // The web view may open a connection to a followed link's host (sending nothing on it);
    // a short wait for its first request keeps that from holding up the server's end.
    outside.server().set_keep_alive_timeout(1);
    outside.start();
    window = GtkMainWindow::create(
        {}, [this](std::string_view path) { return serve(path); }, main, hub, opener);
    Shell shell = test::headless_window_shell(main, pool, hub, window, data.path());
    shell.opener = opener;
    shell.tray = tray;
    shell.lifecycle = lifecycle;
    app = setup_app(shell, "http://127.0.0.1:9/", data.path()).value();
    window->attach(std::make_shared<const Router>(window_test_table(), *app, hub),
                   [this] { on_close_requested(*app); });
    window->load();
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(spin_until([&] { return run_in_page(view(), "return typeof window.vaultmere;") == R"("object")"; }))
        << "the page never got the bridge";
  }

  void TearDown() override {
    test::shut_down_pool(*pool);
    window.reset();
    app.reset();
  }

  AssetReply serve(std::string_view path) {
    std::string outside_url = outside.base_url() + "/from-frame";
    if (path == "/frame.html")
      return {
          200, "text/html", "",
          "<!doctype html><script>"
          "const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vaultmere;"
          "if (!channel) { window.result = 'no channel'; } else {"
          "  channel.postMessage({cmd: 'no_args', args: {}}).then((t) => { window.result = JSON.parse(t); },"
          "                                                   (e) => { window.result = 'refused: ' + e; }); }"
          "setTimeout(() => { location.href = '" +
              outside_url +
              "'; }, 0);"
              "</script>"};
    return {200, "text/html", "",
            "<!doctype html><html><body><a id='out' href='" + outside.base_url() +
                "/followed'>out</a> <a id='blank' target='_blank' href='mailto:help@example.com'>mail</a>"
                "<p id='words'>Some words to point at.</p><input id='field' value='typed text'></body></html>"};
  }

  WebKitWebView* view() const { return window->web_view(); }

  // The middle of the element `id` in the view's coordinates.
  std::pair<int, int> middle_of(const std::string& id) {
    auto at = json::from_json_text<std::vector<int>>(
        run_in_page(view(), "const r = document.getElementById('" + id +
                                "').getBoundingClientRect(); return [Math.round(r.x + r.width / 2), "
                                "Math.round(r.y + r.height / 2)];"));
    EXPECT_TRUE(at && at->size() == 2) << id;
    return at && at->size() == 2 ? std::pair{(*at)[0], (*at)[1]} : std::pair{0, 0};
  }

  // The page saves `text` as the app's pages do: a link with a download name to a blob,
  // clicked and let go at once.
  void page_saves(const std::string& name, const std::string& text) {
    ASSERT_EQ(run_in_page(view(), "const url = URL.createObjectURL(new Blob([" + json::to_json(text) +
                                      "], {type: 'text/plain'})); const a = document.createElement('a'); a.href = url;"
                                      " a.download = " +
                                      json::to_json(name) +
                                      "; document.body.appendChild(a);"
                                      " a.click(); a.remove(); URL.revokeObjectURL(url); return 'saved';"),
              R"("saved")");
  }

  test::TempDir data;
  test::LoopbackHttpServer outside;
  std::shared_ptr<GtkMainThread> main = std::make_shared<GtkMainThread>();
  std::shared_ptr<CommandPool> pool = std::make_shared<CommandPool>();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<HeadlessOpener> opener = std::make_shared<HeadlessOpener>();
  std::shared_ptr<HeadlessTray> tray = std::make_shared<HeadlessTray>(main);
  std::shared_ptr<HeadlessLifecycle> lifecycle = std::make_shared<HeadlessLifecycle>();
  std::shared_ptr<GtkMainWindow> window;
  std::shared_ptr<const App> app;
};

TEST_F(WebKitWindowTest, ThePageReachesCommandsAndGetsRepliesAndRefusalsAsTheyAre) {
  struct Case {
    std::string name;
    std::string args;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"echo", R"({text: "hi"})", R"({"ok":true,"value":"hi"})"},
      {"no_args", "undefined", R"({"ok":true,"value":true})"},
      {"fails", "{}", R"({"ok":false,"error":{"code":"validation","message":"bad \"input\""}})"},
      {"nope", "{}", R"({"ok":false,"error":"Command nope not found"})"},
      {"echo", "{}",
       R"({"ok":false,"error":"invalid args `text` for command `echo`: command echo missing required key text"})"},
      {"echo", "[1]",
       R"({"ok":false,"error":"invalid args `text` for command `echo`: invalid type: sequence, expected a map"})"},
      {"plugin:dialog|open", "{}", R"({"ok":false,"error":"Command plugin:dialog|open not allowed by ACL"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke_from_page(view(), c.name, c.args), c.answer) << c.name << " " << c.args;

  // A rejection is the {code, message} record itself, field by field.
  EXPECT_EQ(run_in_page(view(),
                        "try { await window.vaultmere.core.invoke('fails', {}); } catch (e) {"
                        " return [Object.keys(e), e.code, e.message]; }"),
            R"([["code","message"],"validation","bad \"input\""])");
}

TEST_F(WebKitWindowTest, EventsArriveInOrderWithTheirPayloadsIntactUntilUnsubscribed) {
  ASSERT_EQ(run_in_page(view(),
                        "window.got = []; window.stop = await window.vaultmere.event.listen('tick', (e) => "
                        "window.got.push(e)); return 'listening';"),
            R"("listening")");
  std::vector<std::string> names = {
      "a \"quoted\" name');window.pwned=1;('",
      "</script><script>window.pwned=2</script>",
      "line\nbreak and para\u2028sep \\ end",
  };
  for (const auto& name : names) ASSERT_TRUE(hub->emit("tick", json::to_json(json::Value::object({{"name", name}}))));
  ASSERT_TRUE(spin_until([&] { return run_in_page(view(), "return window.got.length;") == "3"; }));
  auto seen = json::from_json_text<std::vector<std::string>>(
      run_in_page(view(), "return window.got.map((e) => e.payload.name);"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, names);
  EXPECT_EQ(run_in_page(view(),
                        "return [typeof window.pwned, window.got.every((e) => e.event === 'tick' && "
                        "e.id === window.got[0].id)];"),
            R"(["undefined",true])");

  ASSERT_EQ(run_in_page(view(), "await window.stop(); return 'stopped';"), R"("stopped")");
  EXPECT_EQ(hub->subscriptions("tick"), 0u);
  ASSERT_TRUE(hub->emit("tick", R"({"name":"late"})"));
  EXPECT_EQ(invoke_from_page(view(), "no_args", "{}"), R"({"ok":true,"value":true})");  // a round trip later
  EXPECT_EQ(run_in_page(view(), "return window.got.length;"), "3");
}

TEST_F(WebKitWindowTest, OnlyTheTopFrameOfTheAppIsHeardAndLinksLeaveThroughTheOpener) {
  // A call that does not come through the top frame's bridge is refused.
  EXPECT_EQ(run_in_page(view(),
                        "return await window.webkit.messageHandlers.vaultmere.postMessage("
                        "{token: '00', cmd: 'no_args', args: {}});"),
            json::to_json(std::string(R"({"ok":false,"error":"Command no_args not allowed from this page"})")));
  EXPECT_EQ(
      run_in_page(view(), R"(
      const frame = document.createElement('iframe');
      frame.src = '/frame.html';
      document.body.appendChild(frame);
      await new Promise((resolve) => { frame.onload = resolve; });
      for (let i = 0; i < 500 && frame.contentWindow.result === undefined; i++)
        await new Promise((resolve) => setTimeout(resolve, 10));
      return JSON.stringify([typeof frame.contentWindow.vaultmere, frame.contentWindow.result]);)"),
      json::to_json(std::string(R"(["undefined",{"ok":false,"error":"Command no_args not allowed from this page"}])")));

  // Followed links to the outside go to the opener; nothing reaches the outside from here.
  ASSERT_EQ(run_in_page(view(),
                        "document.getElementById('out').click(); document.getElementById('blank').click();"
                        " return 'clicked';"),
            R"("clicked")");
  ASSERT_TRUE(spin_until([&] { return opener->calls().size() >= 2; }, 10s));
  spin_until([] { return false; }, 300ms);
  EXPECT_EQ(opener->calls(),
            (std::vector<std::string>{"url:" + outside.base_url() + "/followed", "url:mailto:help@example.com"}));
  EXPECT_EQ(outside.requests().size(), 0u);
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "vaultmere://localhost/index.html");
  EXPECT_EQ(invoke_from_page(view(), "echo", R"({text: "still here"})"), R"({"ok":true,"value":"still here"})");
}

TEST(WindowAddressTest, ThePageIsLetGoOnlyWhereTheSchemeServesIt) {
  std::vector<std::string> served;
  AssetServer serve = [&](std::string_view path) {
    served.emplace_back(path);
    return AssetReply{200, "text/html", "", "page"};
  };
  struct Case {
    std::string uri;
    PageNavigation navigation;
    std::optional<std::string> served_path;  // what the handler serves for it; nothing: refused
  };
  const std::vector<Case> cases = {
      {"vaultmere://localhost/index.html", PageNavigation::Load, "/index.html"},
      {"vaultmere://localhost/other.html?x=1#top", PageNavigation::Load, "/other.html?x=1"},
      {"vaultmere://localhost", PageNavigation::Load, "/"},
      {"vaultmere://user:pass@localhost/index.html", PageNavigation::Refuse, std::nullopt},
      {"vaultmere://user@localhost/index.html", PageNavigation::Refuse, std::nullopt},
      {"vaultmere://localhost:8080/index.html", PageNavigation::Refuse, std::nullopt},
      {"vaultmere://localhost.evil.example/index.html", PageNavigation::Refuse, std::nullopt},
      {"vaultmere://evil.example/index.html", PageNavigation::Refuse, std::nullopt},
      {"vaultmere:index.html", PageNavigation::Refuse, std::nullopt},
      {"http://localhost/index.html", PageNavigation::Refuse, std::nullopt},
      {"data:text/html,hi", PageNavigation::Refuse, std::nullopt},
      {"about:blank", PageNavigation::Refuse, std::nullopt},
      {"blob:vaultmere://localhost/0b1c", PageNavigation::Download, std::nullopt},
      {"blob:vaultmere://user:pass@localhost/0b1c", PageNavigation::Refuse, std::nullopt},
      {"blob:http://127.0.0.1:8080/0b1c", PageNavigation::Refuse, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(judge_navigation(c.uri), c.navigation);
    served.clear();
    auto reply = answer_app_request(serve, c.uri, "GET");
    if (c.served_path) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(served, std::vector<std::string>{*c.served_path});
    } else {
      EXPECT_EQ(reply.status, 404);
      EXPECT_EQ(served, std::vector<std::string>{});
    }
  }
  served.clear();
  EXPECT_EQ(answer_app_request(serve, "vaultmere://localhost/index.html", "POST").status, 405);
  EXPECT_EQ(served, std::vector<std::string>{});
}

TEST_F(WebKitWindowTest, AnAddressTheSchemeWouldNotServeLeavesThePageWhereItIs) {
  for (std::string uri : {"vaultmere://user:pass@localhost/index.html", "vaultmere://localhost:8080/index.html",
                          "vaultmere://evil.example/index.html"}) {
    SCOPED_TRACE(uri);
    ASSERT_EQ(run_in_page(view(), "location.href = " + json::to_json(uri) + "; return 'gone';"), R"("gone")");
    spin_until([] { return false; }, 500ms);
    EXPECT_STREQ(webkit_web_view_get_uri(view()), "vaultmere://localhost/index.html");
    EXPECT_EQ(invoke_from_page(view(), "echo", R"({text: "still here"})"), R"({"ok":true,"value":"still here"})");
  }
  // An address of the app's own still loads, with the bridge.
  ASSERT_EQ(run_in_page(view(), "location.href = 'vaultmere://localhost/other.html?x=1'; return 'gone';"), R"("gone")");
  ASSERT_TRUE(spin_until([&] {
    return std::string_view(webkit_web_view_get_uri(view())) == "vaultmere://localhost/other.html?x=1" &&
           run_in_page(view(), "return typeof window.vaultmere;") == R"("object")";
  }));
  EXPECT_EQ(invoke_from_page(view(), "echo", R"({text: "moved"})"), R"({"ok":true,"value":"moved"})");
}

TEST_F(WebKitWindowTest, ClosingHidesTheWindowAndTheTrayShowsItAgain) {
  ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window->window())));
  gtk_window_close(window->window());
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window->window())); }));
  EXPECT_EQ(lifecycle->exit_code(), std::nullopt);
  ASSERT_TRUE(tray->click("open"));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window->window())); }));
  // Still the same page, still answering.
  EXPECT_EQ(invoke_from_page(view(), "no_args", "{}"), R"({"ok":true,"value":true})");

  // Without a tray host a hidden window could never come back: closing ends the program.
  tray->set_host_connected(false);
  gtk_window_close(window->window());
  ASSERT_TRUE(spin_until([&] { return lifecycle->exit_code().has_value(); }));
  EXPECT_EQ(lifecycle->exit_code(), 0);
}

}  // namespace
}  // namespace vm::desktop

namespace vm::desktop {
namespace {

TEST_F(WebKitWindowTest, ARightClickOpensNoMenuButATextFieldKeepsCutCopyAndPaste) {
  GtkWidget* widget = GTK_WIDGET(view());
  auto [x, y] = middle_of("words");
  test::right_click(widget, x, y);
  // A menu would be up within a round trip to the page; wait that and some.
  EXPECT_EQ(run_in_page(view(), "return 'alive';"), R"("alive")");
  spin_until([] { return !test::menus_on_screen().empty(); }, 1500ms);
  EXPECT_EQ(test::menus_on_screen(), std::vector<std::vector<std::string>>{});

  std::tie(x, y) = middle_of("field");
  test::right_click(widget, x, y);
  ASSERT_TRUE(spin_until([] { return !test::menus_on_screen().empty(); }, 10s)) << "no menu in the text field";
  EXPECT_EQ(test::menus_on_screen(), (std::vector<std::vector<std::string>>{{"Cu_t", "_Copy", "_Paste"}}));
  test::close_menus();
  ASSERT_TRUE(spin_until([] { return test::menus_on_screen().empty(); }));
}

// The private copies the downloads leave behind.
std::vector<std::string> private_copies() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(g_get_user_runtime_dir(), ignored))
    if (entry.path().filename().string().starts_with("vaultmere-download-")) names.push_back(entry.path().string());
  return names;
}

// What the page hears of each download, as the page's subscription would get it.
struct OutcomeRecorder final : EventSink {
  void deliver(const EventDelivery& delivery) override {
    std::lock_guard lock(mutex);
    payloads.push_back(delivery.payload_json);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(payloads, {});
  }
  std::mutex mutex;
  std::vector<std::string> payloads;
};

TEST_F(WebKitWindowTest, AFileThePageSavesGoesWhereTheSaveDialogSaysReadableByItsOwnerOnly) {
  test::DownloadFolderHome home;
  const auto& downloads = home.downloads;
  auto old_mask = ::umask(022);
  auto before = private_copies();
  auto outcomes = std::make_shared<OutcomeRecorder>();
  hub->listen("download-finished", 1, outcomes);

  struct Case {
    std::string what;
    std::string text;
    std::optional<std::filesystem::path> answer;  // where the dialog saves; nothing: Cancel
    std::string there_before;                     // a file already of that name, mode 0644
    std::string outcome;                          // what the page hears
  };
  auto chosen_folder = data.path() / "chosen";
  auto read_only = data.path() / "read-only";
  std::filesystem::create_directories(chosen_folder);
  std::filesystem::create_directories(read_only);
  std::filesystem::permissions(read_only, std::filesystem::perms(0555));
  const std::string written = R"({"file_name":"vaultmere-recovery-key.txt","saved":true,"error":null})";
  std::vector<Case> cases = {
      {"a new file", "TQRW-AAAA-BBBB-CCCC\n", chosen_folder / "key.txt", "", written},
      {"over a file of the same name", "TQRW-DDDD", chosen_folder / "old-key.txt", "an old key, readable by all",
       written},
      {"cancelled", "TQRW-EEEE", std::nullopt, "",
       R"({"file_name":"vaultmere-recovery-key.txt","saved":false,"error":null})"},
      // A folder that takes no file, even from the superuser who runs the tests here.
      {"into a folder that takes no file", "TQRW-FFFF", std::filesystem::path("/proc/key.txt"), "", "not saved"},
  };
  // A read-only folder stops everyone but the superuser.
  if (::geteuid() != 0)
    cases.push_back({"into a read-only folder", "TQRW-GGGG", read_only / "key.txt", "", "not saved"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.there_before.empty()) {
      test::write_file(*c.answer, c.there_before);
      std::filesystem::permissions(*c.answer, std::filesystem::perms(0644));
    }
    page_saves("vaultmere-recovery-key.txt", c.text);
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = test::file_chooser_on_screen()) != nullptr; })) << "no Save dialog";
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_EQ(test::current_name(chooser), "vaultmere-recovery-key.txt");
    EXPECT_EQ(test::current_folder(chooser), downloads.string());
    test::answer_file_chooser(dialog, c.answer);
    ASSERT_TRUE(spin_until([&] { return test::file_chooser_on_screen() == nullptr && private_copies() == before; }))
        << "the dialog or the private copy stayed";
    std::vector<std::string> heard;
    ASSERT_TRUE(spin_until([&] {
      auto more = outcomes->taken();
      heard.insert(heard.end(), more.begin(), more.end());
      return !heard.empty();
    })) << "the page heard nothing of the download";
    ASSERT_EQ(heard.size(), 1u);
    if (c.outcome == "not saved") {
      auto outcome = json::from_json_text<api::DownloadOutcome>(heard[0]);
      ASSERT_TRUE(outcome) << heard[0];
      EXPECT_FALSE(outcome->saved);
      EXPECT_FALSE(outcome->error.value_or("").empty()) << "no reason given";
      EXPECT_FALSE(std::filesystem::exists(*c.answer));
    } else {
      EXPECT_EQ(heard[0], c.outcome);
    }
    if (c.outcome == written) {
      EXPECT_EQ(test::read_file(*c.answer), c.text);
      struct stat info {};
      ASSERT_EQ(::stat(c.answer->c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
  }
  // Nothing but what was saved: no file in the download folder, none for the cancel.
  std::vector<std::string> saved;
  for (const auto& entry : std::filesystem::directory_iterator(chosen_folder)) saved.push_back(entry.path().filename());
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"key.txt", "old-key.txt"}));
  EXPECT_TRUE(std::filesystem::is_empty(downloads));

  // Other navigations stay refused: no dialog, the page stays.
  ASSERT_EQ(run_in_page(view(), "location.href = 'data:text/plain,hello'; return 'gone';"), R"("gone")");
  spin_until([] { return false; }, 500ms);
  EXPECT_EQ(test::file_chooser_on_screen(), nullptr);
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "vaultmere://localhost/index.html");
  ::umask(old_mask);
}

}  // namespace
}  // namespace vm::desktop
