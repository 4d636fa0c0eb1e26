// The automatic-backup, tray and start-at-login commands, invoked by name with JSON
// arguments as the window sends them, against the service double and the real scheduler.
#include "commands/settings_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api_types/base64.h"
#include "api_types/date_time.h"
#include "commands/jobs/auto_backup_settings.h"
#include "commands/jobs/scheduler_control.h"
#include "domain/hash.h"
#include "log/log.h"
#include "support/desktop/headless_app.h"
#include "support/files/temp_dir.h"

namespace vm::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The loop and the command both log "Auto-backup scheduler stopped", so tests tell the two records
// apart by this log target.
constexpr std::string_view kLoop = "vaultmere_core::applications::backup::scheduler";
// Each backup cycle posts here to list the configurations, so the tests count or hold this request
// to know that a cycle is under way.
constexpr std::string_view kListConfigs = "/api/backup_config/list_config_with_storage";

// Target and message must both match exactly, so the same message logged under another target is
// not counted.
std::size_t count(const log::CaptureSink& sink, std::string_view target, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : sink.records())
    if (r.target == target && r.message == message) ++n;
  return n;
}

// Waits (without bounding how long anything may take) until `done` holds.
template <class F>
bool eventually(F done) {
  // 3000 polls with a 10 ms sleep after each give a condition about 30 seconds, plus whatever
  // `done` itself takes, before the wait gives up.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// Both helpers read what a command left behind rather than what it replied: the settings file as
// raw text, compared byte for byte, and the menu the tray holds now.
class SettingsCommandsTest : public test::HeadlessAppTest {
 protected:
  std::string stored() const { return test::read_file(data_dir / "auto-backup.json"); }
  bool check_mark() const {
    for (const auto& item : shell->tray().menu())
      if (item.id == "toggle-start-at-login") return item.checked;
    // A missing item is recorded as a failure, because the false returned below would otherwise
    // satisfy a test that expects the mark to be off.
    ADD_FAILURE() << "no start-at-login item";
    return false;
  }
};

// Takes the command through its preconditions one at a time: no key, key but no device, both
// present, and then a save that fails while a loop is running.
TEST_F(SettingsCommandsTest, EnableNeedsTheKeyThenSavesThenStarts) {
  // Seeded with 30 minutes and switched off, so that a refused call asking for 240 would show if
  // it wrote anything.
  test::write_file(data_dir / "auto-backup.json", R"({"settings":{"enabled":false,"interval_minutes":30}})");
  sign_in();
  {
    log::ScopedCapture capture;
    auto out = shell->invoke("enable_auto_backup", R"({"interval_minutes":240})");
    EXPECT_EQ(out.command_error(),
              CommandError::internal("Encryption not unlocked. Please enter your encryption password first."));
    // A locked key is an expected state and is logged at DEBUG; real failures of a command are
    // logged as "Command failed" at ERROR.
    EXPECT_TRUE(capture.contains("[desktop_lib::error][DEBUG] Command skipped (expected state)"));
  }
  EXPECT_EQ(stored(), R"({"settings":{"enabled":false,"interval_minutes":30}})");

  unlock();
  // Saved before the start, which then finds no device.
  auto out = shell->invoke("enable_auto_backup", R"({"interval_minutes":45})");
  EXPECT_EQ(out.command_error(), CommandError::internal("Device not registered for scheduler."));
  // The setting stays enabled at 45 although the start failed, so the stored file alone does not
  // tell whether a loop runs.
  EXPECT_EQ(stored(), R"({"settings":{"enabled":true,"interval_minutes":45}})");
  EXPECT_FALSE(app().state.scheduler->running());

  register_device();
  log::ScopedCapture capture;
  out = shell->invoke("enable_auto_backup", R"({"interval_minutes":240})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "null");
  EXPECT_EQ(stored(), R"({"settings":{"enabled":true,"interval_minutes":240}})");
  EXPECT_TRUE(app().state.scheduler->running());
  EXPECT_TRUE(capture.contains("Auto-backup scheduler started (interval: 240 min)"));
  // The first event shows that the loop is up and has reported before the failing save is tried
  // against it.
  ASSERT_TRUE(shell->events().wait_for("scheduler-event", 1));

  // A failed save changes nothing else: the loop keeps running.
  shell->stores().save_failures("auto-backup.json").fail_next("disk full");
  out = shell->invoke("enable_auto_backup", R"({"interval_minutes":5})");
  EXPECT_EQ(out.command_error(), CommandError::internal("Failed to save auto-backup store: disk full"));
  EXPECT_TRUE(app().state.scheduler->running());
  // `running()` would also be true if the old loop had been stopped and a new one started; a stop
  // count of zero rules that out.
  EXPECT_EQ(count(capture.sink(), kLoop, "Auto-backup scheduler stopped"), 0u);
}

TEST_F(SettingsCommandsTest, AnIntervalThatDoesNotDecodeIsRefusedBeforeAnythingIsSaved) {
  // Signed in, unlocked and registered, so the argument is the only thing left that can cause a
  // refusal.
  sign_in();
  unlock();
  register_device();
  // The cases are a missing key, null, a negative, a fraction, a string, 2^64 (one more than an
  // unsigned 64-bit integer holds) and an array in place of the object.
  for (std::string args :
       {R"({})", R"({"interval_minutes":null})", R"({"interval_minutes":-1})", R"({"interval_minutes":1.5})",
        R"({"interval_minutes":"60"})", R"({"interval_minutes":18446744073709551616})", R"([15])"}) {
    auto out = shell->invoke("enable_auto_backup", args);
    ASSERT_TRUE(out.rejection_text()) << args << " -> " << out.json;
    EXPECT_TRUE(out.rejection_text()->starts_with("invalid args `interval_minutes` for command `enable_auto_backup`: "))
        << *out.rejection_text();
  }
  // No earlier step wrote this file, so its absence proves that decoding fails before the save.
  EXPECT_FALSE(fs::exists(data_dir / "auto-backup.json"));
  EXPECT_FALSE(app().state.scheduler->running());
}

TEST_F(SettingsCommandsTest, ZeroIsStoredAsZeroWhileTheLoopWaitsAtLeastAMinute) {
  sign_in();
  unlock();
  register_device();
  // Taken before the command, so the lower bound checked at the end holds however slowly the
  // command or the loop runs.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(shell->invoke("enable_auto_backup", R"({"interval_minutes":0})").ok);
  EXPECT_EQ(stored(), R"({"settings":{"enabled":true,"interval_minutes":0}})");
  EXPECT_EQ(shell->invoke("get_auto_backup_settings").json, R"({"enabled":true,"interval_minutes":0})");
  ASSERT_TRUE(shell->events().wait_for("scheduler-event", 1));
  auto payload = json::from_json_text<api::SchedulerEvent>(shell->events().events("scheduler-event")[0].payload_json);
  ASSERT_TRUE(payload);
  // `std::get` throws on any other alternative, so this also requires the loop's first event to be
  // the announcement of its next run.
  auto at = DateTime::parse_rfc3339(std::get<api::SchedulerEvent::NextBackupAt>(payload->value).timestamp);
  ASSERT_TRUE(at) << at.error();
  // Taken literally, an interval of 0 would announce a time close to `before`; at least 60 seconds
  // later shows the minimum applied to the wait and not to the stored value.
  EXPECT_GE(at->to_time_point(), before + 60s);
}

// Nine starts race: eight commands with intervals from 10 to 80 minutes and one direct call. Each
// start has to replace the loop before it, so nine starts and eight stops leave one loop.
TEST_F(SettingsCommandsTest, EightEnablesAndAnUnlocksStartLeaveOneLoopAndDisableNone) {
  sign_in();
  SecretKey dek = unlock();
  register_device();
  log::ScopedCapture capture;
  std::vector<std::future<InvokeOutcome>> enables;
  for (int i = 1; i <= 8; ++i)
    enables.push_back(
        shell->invoke_async("enable_auto_backup", "{\"interval_minutes\":" + std::to_string(i * 10) + "}"));
  // What the unlock command does after a successful unlock.
  std::thread unlock_start([&] {
    // The file may or may not have been written by one of the enables at this point; the fallback
    // of 60 minutes covers a load that yields nothing.
    auto settings = load_auto_backup_settings(app().shell).value_or(api::AutoBackupSettings{true, 60});
    EXPECT_TRUE(start_auto_backup_scheduler(app(), dek, settings));
  });
  for (auto& e : enables) EXPECT_TRUE(e.get().ok);
  unlock_start.join();
  EXPECT_TRUE(app().state.scheduler->running());
  // Every loop that started has stopped but one (a loop logs its start on its own thread).
  EXPECT_TRUE(eventually([&] { return count(capture.sink(), kLoop, "Auto-backup scheduler started") == 9; }));
  // Read without polling, unlike the starts: all nine callers have returned, and a replaced loop
  // must have logged its stop by then.
  EXPECT_EQ(count(capture.sink(), kLoop, "Auto-backup scheduler stopped"), 8u);

  auto out = shell->invoke("disable_auto_backup");
  EXPECT_EQ(out.json, "null");
  EXPECT_FALSE(app().state.scheduler->running());
  EXPECT_EQ(count(capture.sink(), kLoop, "Auto-backup scheduler stopped"), 9u);
  // Disabling stores 60 whatever interval was set before; the last enable's value is not kept.
  EXPECT_EQ(stored(), R"({"settings":{"enabled":false,"interval_minutes":60}})");
}

// Switched on and off at once, the stored setting and the running loop agree every time.
TEST_F(SettingsCommandsTest, ConcurrentEnableAndDisableLeaveTheStoreAndTheLoopAgreeing) {
  sign_in();
  unlock();
  register_device();
  // Which command finishes last varies from round to round, so the race is repeated. Both outcomes
  // are valid: enable last gives a running loop and 240, disable last gives no loop and 60. A
  // mixture would mean that saving and switching the loop were interleaved.
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    auto on = shell->invoke_async("enable_auto_backup", R"({"interval_minutes":240})");
    auto off = shell->invoke_async("disable_auto_backup", "{}");
    ASSERT_TRUE(on.get().ok);
    ASSERT_TRUE(off.get().ok);
    // Read only after both replies, when neither command can still change the loop or the file.
    bool running = app().state.scheduler->running();
    EXPECT_EQ(stored(), running ? R"({"settings":{"enabled":true,"interval_minutes":240}})"
                                : R"({"settings":{"enabled":false,"interval_minutes":60}})");
  }
  // The last round may have ended with the loop running.
  shell->invoke("disable_auto_backup");
}

TEST_F(SettingsCommandsTest, DisableRepliesOnlyOnceTheRunningCycleHasEnded) {
  // With the usual minimum of one minute, an interval of 0 would delay the first cycle by 60
  // seconds; at 20 ms it comes almost at once.
  app().state.scheduler->set_minimum_interval(20ms);
  sign_in();
  unlock();
  register_device();
  test::TempDir source, storage;
  test::write_file(source / "notes.txt", "automatic");
  add_config(source.path(), add_local_storage(storage.path()));
  std::promise<void> release;
  // The listing request is held until the promise is fulfilled, which freezes the cycle part way
  // through for as long as the test needs.
  service.http().add_fault("POST", std::string(kListConfigs),
                           {.kind = test::Fault::Kind::Hold, .release = release.get_future().share()});
  log::ScopedCapture capture;
  ASSERT_TRUE(shell->invoke("enable_auto_backup", R"({"interval_minutes":0})").ok);
  // The request has reached the service, so the disable below meets a cycle in progress and not a
  // loop that is merely waiting.
  ASSERT_TRUE(eventually([&] { return service.http().count("POST", kListConfigs) == 1; }));

  // Sent asynchronously because the reply depends on `release`, which this same thread sets
  // further down; a blocking call here would never return.
  auto disabled = shell->invoke_async("disable_auto_backup");
  EXPECT_EQ(disabled.wait_for(300ms), std::future_status::timeout);
  // Still the enabled setting: the command saves only after the loop has ended.
  EXPECT_EQ(stored(), R"({"settings":{"enabled":true,"interval_minutes":0}})");
  release.set_value();
  EXPECT_EQ(disabled.get().json, "null");
  EXPECT_FALSE(app().state.scheduler->running());
  EXPECT_EQ(stored(), R"({"settings":{"enabled":false,"interval_minutes":60}})");
  // The held cycle went on to finish its backup, and no second cycle began after it.
  EXPECT_EQ(service.backup_jobs(user_id).size(), 1u);
  // The cycle's events were queued before the loop ended; the forwarder still delivers them.
  ASSERT_TRUE(shell->events().wait_for("scheduler-event", 3));
  // Index 0 is the announcement of the next run, so the cycle's own events begin at index 1.
  auto events = shell->events().events("scheduler-event");
  EXPECT_TRUE(events[1].payload_json.starts_with(R"({"type":"BackupStarting")")) << events[1].payload_json;
  EXPECT_TRUE(events[2].payload_json.starts_with(R"({"type":"BackupCompleted")")) << events[2].payload_json;
  // The loop's stop record, then the command's.
  std::vector<std::string> stops;
  for (const auto& r : capture.sink().records())
    if (r.message == "Auto-backup scheduler stopped") stops.push_back(r.target);
  // The order matters: the command logs its stop only after the loop has logged its own.
  EXPECT_EQ(stops, (std::vector<std::string>{std::string(kLoop), "desktop_lib::commands"}));

  // Nothing to stop: no stop record, the settings saved all the same.
  capture.sink().clear();
  EXPECT_EQ(shell->invoke("disable_auto_backup").json, "null");
  EXPECT_EQ(count(capture.sink(), "desktop_lib::commands", "Auto-backup scheduler stopped"), 0u);
}

TEST_F(SettingsCommandsTest, AFailedEmitEndsTheForwardingButTheLoopGoesOn) {
  app().state.scheduler->set_minimum_interval(20ms);
  sign_in();
  unlock();
  register_device();
  // Only one emit is made to fail. Later ones would succeed, so the empty event list below shows
  // that forwarding ended and was not tried again.
  shell->events().failures().fail_next("window gone");
  log::ScopedCapture capture;
  ASSERT_TRUE(shell->invoke("enable_auto_backup", R"({"interval_minutes":0})").ok);
  // Cycles go on: each lists the configurations.
  ASSERT_TRUE(eventually([&] { return service.http().count("POST", kListConfigs) >= 3; }));
  EXPECT_TRUE(shell->events().events("scheduler-event").empty());
  EXPECT_EQ(count(capture.sink(), "desktop_lib::commands", "Failed to emit scheduler event: window gone"), 1u);
  // Disabling still succeeds after the forwarding has ended.
  ASSERT_TRUE(shell->invoke("disable_auto_backup").ok);
}

TEST_F(SettingsCommandsTest, TheLogOfAWholeSessionHoldsNoKeyOrToken) {
  app().state.scheduler->set_minimum_interval(20ms);
  // Capturing starts before the account, tokens and key exist, so the records of sign-in and
  // unlock are searched too.
  log::ScopedCapture capture;
  user_id = service.create_verified_account("owner@example.com", "secret-pw");
  // The tokens are issued and stored by hand here because the test needs their text to search for.
  auto tokens = service.issue_tokens(user_id);
  app().state.services->user_api.connection().store_tokens(
      {SecretText(tokens.access_token), SecretText(tokens.refresh_token)});
  SecretKey dek = unlock();
  register_device();
  test::TempDir source, storage;
  test::write_file(source / "notes.txt", "automatic");
  add_config(source.path(), add_local_storage(storage.path()));
  ASSERT_TRUE(shell->invoke("enable_auto_backup", R"({"interval_minutes":0})").ok);
  // Three events cover one whole cycle: next run, starting and completed. The log therefore
  // includes a real backup.
  ASSERT_TRUE(shell->events().wait_for("scheduler-event", 3));
  ASSERT_TRUE(shell->invoke("disable_auto_backup").ok);
  ASSERT_TRUE(shell->invoke("run_garbage_collection").ok);
  ASSERT_TRUE(shell->invoke("list_gc_runs", "{}").ok);
  ASSERT_TRUE(shell->invoke("update_retention_settings", R"({"bin_retention_days":14})").ok);
  // A refused call logs too.
  shell->stores().save_failures("auto-backup.json").fail_next("disk full");
  EXPECT_FALSE(shell->invoke("enable_auto_backup", R"({"interval_minutes":5})").ok);

  std::string text = capture.sink().text();
  // A search in an empty log would find nothing and pass without proving anything.
  ASSERT_FALSE(text.empty());
  // The key is raw bytes, so it is looked for in the two text forms it could take in a log, hex
  // and base64.
  for (const std::string& secret : {tokens.access_token, tokens.refresh_token, hex_encode(dek.span()),
                                    base64_encode(dek.span()), std::string("secret-pw")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(SettingsCommandsTest, TrayEntriesAreReplacedWholeAndOneBadElementRejectsTheCall) {
  const std::string a = "0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b", b = "0190a7b2-3c4d-7e8f-9a0b-000000000002";
  // An element may be an object, whose unknown fields such as "extra" are ignored, or an array
  // giving the id and then the name.
  auto out = shell->invoke("set_tray_configs",
                           R"({"configs":[{"id":")" + a + R"(","name":"Docs","extra":1},[")" + b + R"(","Photos"]]})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "null");
  const std::vector<std::string> listed = {"Docs", "Photos",         "---", "Backup Now", "Open Vaultmere",
                                           "---",  "Start at Login", "---", "Quit"};
  EXPECT_EQ(shell->tray().labels(), listed);
  // The entry's menu id is the configuration's own id.
  EXPECT_EQ(shell->tray().menu()[0].id, a);

  struct Case {
    std::string what, args;
  };
  // In the first case the leading element is valid, so a list applied element by element would
  // leave one entry, "Docs", in place of the two.
  std::vector<Case> refused = {
      {"an id that is no UUID", R"({"configs":[{"id":")" + a + R"(","name":"Docs"},{"id":"nope","name":"X"}]})"},
      {"a name that is no text", R"({"configs":[{"id":")" + a + R"(","name":7}]})"},
      {"a missing name", R"({"configs":[{"id":")" + a + R"("}]})"},
      {"an array of one", R"({"configs":[[")" + a + R"("]]})"},
      {"not an array", R"({"configs":{"id":")" + a + R"(","name":"Docs"}})"},
      {"null", R"({"configs":null})"},
      {"no key", R"({})"},
  };
  for (const auto& c : refused) {
    auto r = shell->invoke("set_tray_configs", c.args);
    ASSERT_TRUE(r.rejection_text()) << c.what << ": " << r.json;
    EXPECT_TRUE(r.rejection_text()->starts_with("invalid args `configs` for command `set_tray_configs`: ")) << c.what;
    EXPECT_EQ(shell->tray().labels(), listed) << c.what;
    // The held list is checked as well as the menu, since a later rebuild would bring out a
    // wrongly stored value.
    EXPECT_EQ(app().tray.configs->get().size(), 2u) << c.what;
  }

  ASSERT_TRUE(shell->invoke("set_tray_configs", R"({"configs":[]})").ok);
  // The separator after the configurations goes with them, so the menu does not open with a bare
  // line.
  EXPECT_EQ(shell->tray().labels(),
            (std::vector<std::string>{"Backup Now", "Open Vaultmere", "---", "Start at Login", "---", "Quit"}));
}

TEST_F(SettingsCommandsTest, AnEmptyStatusIsAnEmptyLineAndNullChangesNothing) {
  ASSERT_TRUE(shell->invoke("set_tray_status", R"({"label":"Backing up Documents"})").ok);
  EXPECT_EQ(shell->tray().labels()[0], "Backing up Documents");
  // Null, a missing key and a number are all refused, so a status line once set cannot be removed
  // by passing null.
  for (std::string args : {R"({"label":null})", R"({})", R"({"label":3})"}) {
    auto r = shell->invoke("set_tray_status", args);
    ASSERT_TRUE(r.rejection_text()) << args;
    EXPECT_EQ(shell->tray().labels()[0], "Backing up Documents") << args;
  }
  ASSERT_TRUE(shell->invoke("set_tray_status", R"({"label":""})").ok);
  auto menu = shell->tray().menu();
  EXPECT_EQ(menu[0], (TrayMenuItem{TrayMenuItem::Kind::Item, "status", "", false, false}));
  EXPECT_EQ(menu[1].kind, TrayMenuItem::Kind::Separator);
  // The held value is an empty string and not an absent one, which is why the line and its
  // separator remain.
  EXPECT_EQ(app().tray.status->get(), std::optional<std::string>(""));
}

TEST_F(SettingsCommandsTest, AMenuTheTrayRefusesIsAnErrorAndTheValueStaysForTheNextRebuild) {
  auto before = shell->tray().menu();
  shell->tray().set_menu_failures().fail_next("the tray host went away");
  log::ScopedCapture capture;
  auto out = shell->invoke("set_tray_status", R"({"label":"Up to date"})");
  EXPECT_EQ(out.command_error(), CommandError::internal("the tray host went away"));
  EXPECT_TRUE(capture.contains("[desktop_lib::error][ERROR] Command failed"));
  EXPECT_EQ(shell->tray().menu(), before);
  // Start at login cannot be told: shown off, the rebuild goes on.
  shell->start_at_login().set(true);
  // Start at login is really on, so an unchecked item after this rebuild can only come from the
  // failed query.
  shell->start_at_login().query_failures().fail_next("cannot tell");
  ASSERT_TRUE(shell->invoke("set_tray_configs", R"({"configs":[]})").ok);
  // The status text was kept although its own call failed; a rebuild caused by a different command
  // now shows it.
  EXPECT_EQ(shell->tray().labels()[0], "Up to date");
  EXPECT_FALSE(check_mark());
}

TEST_F(SettingsCommandsTest, StartAtLoginSwitchesAndTheTrayFollowsAtOnce) {
  EXPECT_EQ(shell->invoke("is_start_at_login_enabled").json, "false");
  ASSERT_EQ(shell->invoke("enable_start_at_login").json, "null");
  EXPECT_TRUE(shell->start_at_login().enabled());
  EXPECT_EQ(shell->invoke("is_start_at_login_enabled").json, "true");
  // No tray command was sent in between, so the switch itself rebuilt the menu.
  EXPECT_TRUE(check_mark());
  ASSERT_EQ(shell->invoke("disable_start_at_login").json, "null");
  EXPECT_EQ(shell->invoke("is_start_at_login_enabled").json, "false");
  EXPECT_FALSE(check_mark());

  // A refused rebuild after a good switch is logged; the reply is the switch's.
  shell->tray().set_menu_failures().fail_next("menu refused");
  log::ScopedCapture capture;
  // The switch has already taken effect when the menu is refused, so the command replies with
  // success and the refusal appears only in the log.
  EXPECT_EQ(shell->invoke("enable_start_at_login").json, "null");
  EXPECT_TRUE(capture.contains("[desktop_lib][ERROR] Tray: failed to rebuild after autostart toggle: menu refused"));
}

TEST_F(SettingsCommandsTest, StartAtLoginFailuresNameTheOperation) {
  struct Case {
    std::string command;
    std::string message;
  };
  std::vector<Case> cases = {
      {"enable_start_at_login", "Failed to enable start at login: no autostart folder"},
      {"disable_start_at_login", "Failed to disable start at login: no autostart folder"},
      {"is_start_at_login_enabled", "Failed to check start at login: no autostart folder"},
  };
  for (const auto& c : cases) {
    // Querying and switching have separate failure queues, so the failure has to be placed in the
    // one this command uses.
    if (c.command == "is_start_at_login_enabled")
      shell->start_at_login().query_failures().fail_next("no autostart folder");
    else
      shell->start_at_login().switch_failures().fail_next("no autostart folder");
    // Counting the menus set detects a rebuild even when it would produce an identical menu.
    int menus = shell->tray().menus_set();
    log::ScopedCapture capture;
    auto out = shell->invoke(c.command);
    EXPECT_EQ(out.command_error(), CommandError::internal(c.message)) << c.command;
    EXPECT_TRUE(capture.contains("[desktop_lib::error][ERROR] Command failed")) << c.command;
    EXPECT_EQ(shell->tray().menus_set(), menus) << c.command;  // no rebuild after a failed switch
  }
}

}  // namespace
}  // namespace vm::desktop
