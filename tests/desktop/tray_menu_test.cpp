/*
 * Tests the tray menu in two stages. First build_tray_menu is called directly as a function from
 * configurations, status line and login switch to a list of items, with names drawn by a table
 * shared with the page. Then a headless app is set up and its tray is clicked, and the effects are
 * read from the window, the events, the log and the service double. A click may only start work,
 * so tests call wait_idle() before they look at results that come later. Failures are queued in
 * advance with fail_next.
 */
#include "models/tray_menu.h"

#include <gtest/gtest.h>

#include <unicode/uscript.h>
#include <unicode/uset.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "api_types/dashboard.h"
#include "api_types/json/json.h"
#include "log/log.h"
#include "support/desktop/headless_app.h"

namespace vm::desktop {
namespace {

using Labels = std::vector<std::string>;
// Labels of the items present in every menu, with "---" for a separator. Tests put the variable
// part in front of it.
const Labels kFixedPart = {"Backup Now", "Open Vaultmere", "---", "Start at Login", "---", "Quit"};

Labels with_fixed_part(Labels head) {
  head.insert(head.end(), kFixedPart.begin(), kFixedPart.end());
  return head;
}

// Reduces a menu to its visible texts, so a table row can state a whole menu in one line.
Labels labels_of(const TrayMenu& menu) {
  Labels out;
  for (const auto& item : menu) out.push_back(item.kind == TrayMenuItem::Kind::Separator ? "---" : item.text);
  return out;
}

// Two ids that differ only in their last group, used wherever an entry needs a known id.
const Uuid kFirst = *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b");
const Uuid kSecond = *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-000000000002");

TEST(TrayMenu, ShowsTheStatusLineAndEntriesAboveTheFixedItems) {
  struct Case {
    std::vector<api::TrayConfigItem> configs;
    std::optional<std::string> status;
    Labels labels;
  };
  // No status gives no line, but an empty status still gives an empty line and its separator.
  // Entries keep the order they were given in, so Photos may stand before Docs, and their
  // separator appears only when there are entries.
  std::vector<Case> cases = {
      {{}, std::nullopt, kFixedPart},
      {{}, "", with_fixed_part({"", "---"})},
      {{{kFirst, "Docs"}, {kSecond, "Photos"}},
       "Last backup 5 min ago",
       with_fixed_part({"Last backup 5 min ago", "---", "Docs", "Photos", "---"})},
      {{{kSecond, "Photos"}, {kFirst, "Docs"}}, std::nullopt, with_fixed_part({"Photos", "Docs", "---"})},
  };
  for (const auto& c : cases) EXPECT_EQ(labels_of(build_tray_menu(c.configs, c.status, false)), c.labels);

  // With all parts present the positions are fixed: status 0, separator 1, the entry 2, separator
  // 3, the fixed items from 4, which puts the login switch at 7.
  auto menu = build_tray_menu({{kFirst, "Docs"}}, "", true);
  // The status line is disabled: it informs and cannot be chosen.
  EXPECT_EQ(menu[0], (TrayMenuItem{TrayMenuItem::Kind::Item, "status", "", false, false}));
  EXPECT_EQ(menu[2].id, "0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b");
  EXPECT_TRUE(menu[2].enabled);
  // Clicks are told apart by id, so the ids are pinned along with their order. Separators have an
  // empty one.
  std::vector<std::string> ids;
  for (const auto& item : menu) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"status", "", kFirst.to_string(), "", "backup-now", "open", "",
                                           "toggle-start-at-login", "", "quit"}));
  EXPECT_EQ(menu[7].kind, TrayMenuItem::Kind::Check);
  EXPECT_TRUE(menu[7].checked);
}

// The table of names the page is held to as well.
json::Result<json::Value> shared_names() {
  // Found through the source folder, not the working directory. If the file cannot be read the
  // text stays empty, which is not valid JSON, so the caller's assertion on the result reports it.
  std::ifstream in(std::filesystem::path(VAULTMERE_SOURCE_DIR) / "tests/fixtures/visible_names/cases.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::from_json_text<json::Value>(text.str());
}

// A configuration's name is drawn as the page draws it, by the table both are held to: what
// would hide itself, pass for another name or reorder the entry becomes a token, and emoji
// and joining scripts keep their characters.
TEST(TrayMenu, DrawsNamesAsThePageDoes) {
  auto table = shared_names();
  ASSERT_TRUE(table) << table.error().to_string();
  const auto& cases = table->find("cases")->as_array();
  // An empty table would let the loop below pass without checking a name.
  ASSERT_FALSE(cases.empty());
  // Without a status line the only configuration is the first item.
  auto label = [](const std::string& name) { return build_tray_menu({{kFirst, name}}, std::nullopt, false)[0]; };
  for (const auto& c : cases) {
    const std::string& name = c.find("name")->as_string();
    auto entry = label(name);
    EXPECT_EQ(entry.text, c.find("drawn")->as_string()) << c.find("what")->as_string();
    // Only the text is changed for display; the id stays that of the configuration.
    EXPECT_EQ(entry.id, kFirst.to_string());
  }
  // A group holds names that must remain distinguishable. Their labels go into a set, where equal
  // ones collapse: three names drawn as two different labels would give 2 instead of 3.
  for (const auto& group : table->find("groups")->as_array()) {
    std::set<std::string> drawn;
    for (const auto& name : group.as_array()) drawn.insert(label(name.as_string()).text);
    EXPECT_EQ(drawn.size(), group.as_array().size()) << json::to_json(group);
  }
  // Bytes that are not UTF-8, which only the native side can be given.
  EXPECT_EQ(label("bad\xFF").text, "bad\uFFFD");
}

// The scripts whose names are isolated are the ones the page isolates.
TEST(TrayMenu, IsolatesTheScriptsThePageIsolates) {
  auto table = shared_names();
  ASSERT_TRUE(table);
  std::set<std::string> listed;
  for (const auto& s : table->find("right_to_left_scripts")->as_array()) listed.insert(s.as_string());
  std::set<std::string> icu;
  // Goes through every script code ICU knows and keeps those that own at least one character and
  // run right to left. Since the sets must be equal, an ICU that adds such a script fails this
  // test until the table lists it.
  for (int s = 0; s < USCRIPT_CODE_LIMIT; ++s) {
    auto script = static_cast<UScriptCode>(s);
    // Scripts with letters of their own: the ones a name can hold.
    USet* letters = uset_openEmpty();
    // ICU functions return at once when handed a failed status, so it starts afresh for each
    // script.
    UErrorCode status = U_ZERO_ERROR;
    uset_applyIntPropertyValue(letters, UCHAR_SCRIPT, script, &status);
    bool used = U_SUCCESS(status) && !uset_isEmpty(letters);
    // The set belongs to this loop and is closed on each pass, whether or not the script is used.
    uset_close(letters);
    if (used && uscript_isRightToLeft(script)) icu.insert(uscript_getName(script));
  }
  EXPECT_EQ(icu, listed);
}

class TrayTest : public test::HeadlessAppTest {
 protected:
  // Signed in, unlocked and registered, with one configuration of two files.
  Uuid ready_with_a_config() {
    sign_in();
    unlock();
    register_device();
    source.write("a.txt", "alpha");
    source.write("sub/b.txt", "beta");
    // The storage is added first because the configuration needs its id. The result is the
    // configuration's id, which tests compare with the ids in events.
    return add_config(source.path(), add_local_storage(storage.path()));
  }
  test::TempDir source, storage;

  // Looks the item up by id, so it does not depend on how many entries stand above it. A missing
  // item is reported as a failure of its own, because the false returned would otherwise look like
  // a switched-off mark.
  bool check_mark() const {
    for (const auto& item : shell->tray().menu())
      if (item.id == tray_item::kToggleStartAtLogin) return item.checked;
    ADD_FAILURE() << "no start-at-login item";
    return false;
  }
};

struct StartsWithLoginOn : TrayTest {
  // Has to happen before set-up, since the first menu is built there.
  void before_set_up(HeadlessShell& s) override { s.start_at_login().set(true); }
};
TEST_F(StartsWithLoginOn, TheFirstMenuCarriesTheCheckMark) {
  EXPECT_EQ(shell->tray().labels(), kFixedPart);
  EXPECT_TRUE(check_mark());
}

struct LoginStateUnknown : TrayTest {
  // The switch is really on, but the query made for the first menu fails. An unknown state is
  // shown as off and does not stop set-up.
  void before_set_up(HeadlessShell& s) override {
    s.start_at_login().set(true);
    s.start_at_login().query_failures().fail_next("no autostart folder");
  }
};
TEST_F(LoginStateUnknown, TheFirstMenuShowsItOff) { EXPECT_FALSE(check_mark()); }

struct TrayCannotBeCreated : test::HeadlessAppTest {
  // Replaces the base set-up so that the shell exists but has not been set up. The test makes that
  // call itself and sees its error.
  void SetUp() override {
    service.start();
    shell = std::make_unique<HeadlessShell>(HeadlessShell::Options{.data_dir = data_dir.path()});
    shell->tray().create_failures().fail_next("no tray");
  }
};
TEST_F(TrayCannotBeCreated, SetUpFails) {
  auto ready = shell->set_up();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), "Failed to create the tray icon: no tray");
}

TEST_F(TrayTest, AnEntryAsksTheWindowToOpenItsConfigurationAndShowsIt) {
  app().tray.configs->set({{kFirst, "Docs"}});
  // Setting the configurations alone does not change the icon's menu; the entry can be clicked
  // after this rebuild.
  ASSERT_TRUE(rebuild_tray_menu(app()));
  ASSERT_TRUE(shell->window().hide());
  ASSERT_TRUE(shell->tray().click(kFirst.to_string()));
  auto events = shell->events().events("navigate-to-config");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, R"({"config_id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b"})");
  EXPECT_TRUE(shell->window().visible());
  // The first call is the test's own hide. The click must show the window before it asks for the
  // focus.
  EXPECT_EQ(shell->window().calls(), (std::vector<std::string>{"hide", "show", "focus"}));
}

TEST_F(TrayTest, AHostileNameIsDrawnWithTokensAndKeptAsItCame) {
  // In the raw string the escapes reach the JSON parser as written, and parsing turns them into a
  // right-to-left override and a tab. In the ordinary literals below the compiler does that.
  auto out = shell->invoke("set_tray_configs",
                           R"({"configs":[{"id":")" + kFirst.to_string() + R"(","name":"Docs\u202Eexe.txt\t"}]})");
  ASSERT_TRUE(out.ok) << out.json;
  // Drawing replaces both characters by visible tokens, while the stored name is checked to be
  // unchanged. The command also rebuilds the menu, as no rebuild is called here.
  EXPECT_EQ(shell->tray().labels()[0], "Docs\u27E8U+202E\u27E9exe.txt\u27E8U+0009\u27E9");
  ASSERT_EQ(app().tray.configs->get().size(), 1u);
  EXPECT_EQ(app().tray.configs->get()[0].name, "Docs\u202Eexe.txt\t");
  ASSERT_TRUE(shell->tray().click(kFirst.to_string()));
  auto events = shell->events().events("navigate-to-config");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, R"({"config_id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b"})");
}

TEST_F(TrayTest, IdsThatAreNeitherFixedNorAUuidChangeNothing) {
  // Sends ids the menu does not offer: a label in place of an id, a shortened UUID, an empty text,
  // and "quit" with a trailing blank, which must not match.
  for (std::string_view id : {"status", "Backup Now", "0190a7b2", "", "quit "}) shell->tray().click_unlisted(id);
  // Pending work must be finished first, or a late effect would escape the checks below.
  EXPECT_TRUE(shell->wait_idle());
  EXPECT_TRUE(shell->events().events().empty());
  EXPECT_TRUE(shell->window().calls().empty());
  EXPECT_EQ(shell->lifecycle().exit_code(), std::nullopt);
}

TEST_F(TrayTest, OpenShowsTheWindowAndQuitEndsWithZero) {
  ASSERT_TRUE(shell->window().hide());
  shell->window().failures().fail_next("cannot show");  // ignored; focus still asked
  ASSERT_TRUE(shell->tray().click("open"));
  EXPECT_EQ(shell->window().calls(), (std::vector<std::string>{"hide", "show", "focus"}));
  ASSERT_TRUE(shell->tray().click("quit"));
  EXPECT_EQ(shell->lifecycle().exit_code(), 0);
}

TEST_F(TrayTest, ClosingHidesTheWindowOnlyWhileATrayHostShowsTheIcon) {
  // With a host showing the icon, closing only hides the window and the program goes on, so the
  // tray can bring it back.
  on_close_requested(app());
  EXPECT_FALSE(shell->window().visible());
  EXPECT_EQ(shell->lifecycle().exit_code(), std::nullopt);
  ASSERT_TRUE(shell->tray().click("open"));
  EXPECT_TRUE(shell->window().visible());

  // Without a host there is no icon to reopen the window from, so closing ends the program with
  // code 0.
  shell->tray().set_host_connected(false);
  on_close_requested(app());
  EXPECT_EQ(shell->lifecycle().exit_code(), 0);
}

TEST_F(TrayTest, BackupNowWithoutKeysOrDeviceOnlyWarns) {
  sign_in();
  struct Case {
    bool unlocked;
    bool device;
  };
  // Every combination in which the keys, the device or both are missing. The warning has the same
  // text in all three.
  for (auto c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    // The app is shared by the rows, so both are reset before each one sets what it needs.
    app().state.keys->clear();
    app().state.device_id->set(std::nullopt);
    if (c.unlocked) unlock();
    if (c.device) app().state.device_id->set(Uuid::new_v4());
    log::ScopedCapture capture;
    ASSERT_TRUE(shell->tray().click("backup-now"));
    ASSERT_TRUE(shell->wait_idle());
    EXPECT_TRUE(capture.contains("[desktop_lib][WARN] Tray: backup-now skipped \u2014 encryption not unlocked"))
        << c.unlocked << c.device;
    EXPECT_TRUE(shell->events().events().empty());
  }
  // The pass stops before it asks the service for the configurations. The user is signed in, so a
  // missing session is not what prevents the request.
  EXPECT_EQ(service.http().count("POST", "/api/backup_config/list"), 0u);
}

TEST_F(TrayTest, BackupNowRunsOnePassAndForwardsItsEvents) {
  auto config = ready_with_a_config();

  ASSERT_TRUE(shell->tray().click("backup-now"));
  // The click returns without waiting for the backup; events and jobs are complete only after
  // this.
  ASSERT_TRUE(shell->wait_idle());
  std::vector<std::string> types;
  for (const auto& e : shell->events().events("scheduler-event")) {
    auto value = json::from_json_text<json::Value>(e.payload_json).value();
    types.push_back(value.find("type")->as_string());
    EXPECT_EQ(value.find("config_id")->as_string(), config.to_string());
  }
  // Exactly one start and one end, in this order, show that a single pass ran for the one
  // configuration.
  EXPECT_EQ(types, (std::vector<std::string>{"BackupStarting", "BackupCompleted"}));
  auto jobs = service.backup_jobs(user_id);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "completed");
  EXPECT_EQ(service.file_versions(user_id).size(), 2u);
}

// The page learns that a run it did not start has ended only from the scheduler's event; by
// the time that event reaches its subscription, the dashboard's commands answer the new run.
TEST_F(TrayTest, TrayAndScheduledRunsEndAtThePageWithTheDashboardAlreadyAnsweringThem) {
  ready_with_a_config();
  ASSERT_TRUE(shell->invoke("plugin:event|listen", R"({"event":"scheduler-event","handler":7})").ok);
  // Counts what was delivered to handler 7, the page's side, not what was emitted. The match
  // relies on the type being the first key of the payload.
  auto completed = [&] {
    std::size_t n = 0;
    for (const auto& d : shell->deliveries())
      if (d.handler == 7 && d.payload_json.starts_with(R"({"type":"BackupCompleted")")) ++n;
    return n;
  };
  // An unreadable answer gives -1, which no expected count can equal.
  auto files_protected = [&] {
    auto stats = json::from_json_text<api::GetDashboardStatsResponse>(shell->invoke("get_dashboard_stats").json);
    return stats ? stats->total_files_protected : -1;
  };

  ASSERT_TRUE(shell->tray().click("backup-now"));
  ASSERT_TRUE(shell->wait_idle());
  ASSERT_EQ(completed(), 1u);
  EXPECT_EQ(files_protected(), 2);
  EXPECT_TRUE(shell->invoke("get_latest_backup_job").json.contains(R"("status":"completed")"));

  source.write("c.txt", "gamma");
  // Passes every 20 ms from the loop's start.
  app().state.scheduler->set_minimum_interval(std::chrono::milliseconds(20));
  ASSERT_TRUE(shell->invoke("enable_auto_backup", R"({"interval_minutes":0})").ok);
  // Scheduled passes come in their own time, so this looks every 10 ms and gives up after 3000
  // rounds, about 30 seconds.
  for (int i = 0; i < 3000 && completed() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Not an exact count: with such a short interval further passes may have ended in the meantime.
  ASSERT_GE(completed(), 2u);
  EXPECT_EQ(files_protected(), 3);
  // Switched off and idle before the final count, so that no new run can end between the two
  // numbers compared.
  ASSERT_TRUE(shell->invoke("disable_auto_backup").ok);
  ASSERT_TRUE(shell->wait_idle());
  // Every run that ended reached the page. A scheduled run that starts before the switch-off
  // and finds nothing new ends without opening a job, so runs are counted by their events.
  std::size_t ended = 0;
  for (const auto& e : shell->events().events("scheduler-event"))
    if (json::from_json_text<json::Value>(e.payload_json).value().find("type")->as_string() == "BackupCompleted")
      ++ended;
  EXPECT_EQ(completed(), ended);
  // One job from the tray and at least one from the scheduled pass that found the new file.
  EXPECT_GE(service.backup_jobs(user_id).size(), 2u);
}

// Keys and device are present here, so the pass gets beyond the check that would warn. The missing
// machine id then ends it with neither an event nor a log line of the tray.
TEST_F(TrayTest, BackupNowWithoutAMachineIdEndsSilently) {
  sign_in();
  unlock();
  register_device();
  shell->machine_id().failures().fail_next("no machine id");
  log::ScopedCapture capture;
  ASSERT_TRUE(shell->tray().click("backup-now"));
  ASSERT_TRUE(shell->wait_idle());
  EXPECT_TRUE(shell->events().events().empty());
  EXPECT_FALSE(capture.contains("Tray:"));
}

TEST_F(TrayTest, ToggleSwitchesStartAtLoginAndRebuildsTheMenu) {
  ASSERT_TRUE(shell->tray().click("toggle-start-at-login"));
  ASSERT_TRUE(shell->wait_idle());
  EXPECT_TRUE(shell->start_at_login().enabled());
  EXPECT_TRUE(check_mark());

  ASSERT_TRUE(shell->tray().click("toggle-start-at-login"));
  ASSERT_TRUE(shell->wait_idle());
  EXPECT_FALSE(shell->start_at_login().enabled());
  EXPECT_FALSE(check_mark());

  // A state that cannot be told counts as off, so the click switches it on.
  shell->start_at_login().set(true);
  // The switch is on, but the click cannot learn that. Had it been read as on, the click would
  // have switched it off.
  shell->start_at_login().query_failures().fail_next("cannot tell");
  ASSERT_TRUE(shell->tray().click("toggle-start-at-login"));
  ASSERT_TRUE(shell->wait_idle());
  EXPECT_TRUE(shell->start_at_login().enabled());
}

TEST_F(TrayTest, AFailedRebuildAfterTheToggleIsLoggedAndTheOldMenuStays) {
  // A copy of the whole menu, compared at the end to show that the refused rebuild replaced
  // nothing.
  auto before = shell->tray().menu();
  shell->tray().set_menu_failures().fail_next("menu refused");
  log::ScopedCapture capture;
  ASSERT_TRUE(shell->tray().click("toggle-start-at-login"));
  ASSERT_TRUE(shell->wait_idle());
  // The switch itself has taken effect; a failed rebuild does not take it back.
  EXPECT_TRUE(shell->start_at_login().enabled());
  EXPECT_TRUE(capture.contains("[desktop_lib][ERROR] Tray: failed to rebuild after autostart toggle: menu refused"));
  EXPECT_EQ(shell->tray().menu(), before);
}

// Setting the status and rebuilding are separate steps, so threads can interleave: thread 3 sets
// its status, thread 5 sets its own and rebuilds, then thread 3 rebuilds. The menu must still show
// the status set last.
TEST_F(TrayTest, RebuildsNeverLeaveAnOlderMenuOnTheIcon) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      app().tray.status->set("status " + std::to_string(i));
      (void)rebuild_tray_menu(app());
    });
  for (auto& t : writers) t.join();
  auto menu = shell->tray().menu();
  // Which thread comes last is open, so the menu is compared with the stored status instead of a
  // fixed text.
  EXPECT_EQ(menu.front().text, *app().tray.status->get());
}

}  // namespace
}  // namespace vm::desktop
