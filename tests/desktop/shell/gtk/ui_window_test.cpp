// The program's own page in the real window (WebKitGTK on a private Xvfb), built as the
// program builds it, walked through by a person: sign-up, the e-mailed code, the policies,
// the encryption password, naming this computer, a folder as storage, the first folder to
// protect, a backup from the dashboard, Files and a version, a restore of everything to a
// folder of one's own, a session that outlives its access token, the recovery key saved
// through the Save dialog, right-clicks, and a wrong password on unlock; then automatic
// backup on and its scheduled runs reaching the dashboard after a new sign-in, an unlock
// with the recovery key and a new start of the program, a reload while a backup runs, Sign
// Out while a restore runs, and a backup of a folder whose scan skips a name that is not
// UTF-8 and a dangling link; then keys as the X server sends them (held, and Shift+Tab) in
// every dialog, and names that differ only where a careless drawing hides it, drawn beside
// the tray's entries; against the service double. Every step leaves a screenshot in
// <build>/ui-artifacts/window/<test>/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "applications/restore/restore_job.h"
#include "commands/jobs/scheduler_control.h"
#include "commands/session_commands.h"
#include "doubles/service/service_double.h"
#include "gtk_test_support.h"
#include "models/tray_menu.h"
#include "models/visible_name.h"
#include "program/gtk/run_app.h"
#include "program/setup.h"
#include "shell/gtk/gtk_main_thread.h"
#include "support/backup/backup_setup.h"
#include "support/files/temp_dir.h"
#include "updates/updater.h"
#include "x_keys.h"

namespace vm::desktop {
namespace {

using namespace std::chrono_literals;
using test::run_in_page;
using test::spin_until;

// What the page-side steps share: texts as a person reads them, and only what is on screen.
constexpr std::string_view kPageHelpers = R"(
  const norm = (t) => (t || "").replace(/\s+/g, " ").trim();
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
  const named = (e, text) => shown(e) && (norm(e.innerText) === text || e.getAttribute("aria-label") === text);
  const all = (selector) => [...document.querySelectorAll(selector)];
  // The innermost of the matches: a button's text is also its card's when it stands alone.
  const innermost = (list) => list.filter((e) => !list.some((o) => o !== e && e.contains(o)));
  // A control as the keyboard's focus finds it: its name, its label's, or its tag.
  const describe = (e) => !e ? "nothing" : e.getAttribute("aria-label") || norm(e.innerText) ||
      norm(e.labels?.[0]?.innerText) || e.tagName.toLowerCase();
)";

std::string quoted(std::string_view text) { return json::to_json(std::string(text)); }

class UiWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::gtk_display();
    service.http().server().set_keep_alive_timeout(1);
    service.start();
    service.add_policy({.policy_type = "terms_of_service",
                        .title = "Terms of Service",
                        .version = 3,
                        .content = "Your files are encrypted on this computer before they leave it."});

    const char* root = std::getenv("VAULTMERE_UI_ARTIFACTS");
    // A folder for each walk, so that one does not clear another's.
    shots = std::filesystem::path(root && *root ? root : VAULTMERE_UI_ARTIFACTS) / "window" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(shots);
    std::filesystem::create_directories(shots);

    context = product_app_context(service.base_url()).value();
    start_program();
  }

  // The program on the data folder, as its start builds it, with its page loaded.
  void start_program() {
    window = create_main_window(*context, data / "webview", main, hub, std::make_shared<HeadlessOpener>());
    set_up_program();
  }

  // Everything of the program but its window: the set-up step on the data folder, the
  // router, and the start page loaded.
  void set_up_program() {
    Shell shell = test::headless_window_shell(main, pool, hub, window, data.path());
    shell.folder_dialog = folder_dialog;
    shell.tray = tray;
    shell.updater = std::make_shared<const UpdaterSetup>(updater_setup(*context));
    app = setup_app(shell, service.base_url(), data.path()).value();
    window->attach(main_router(context, *app, hub), [] {});
    window->on_page_replaced([weak = std::weak_ptr<const App>(app)] {
      if (auto live = weak.lock()) note_page_replaced(*live);
    });
    const int loads = window->page_loads();
    window->load();
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(test::spin_until([&] { return window->page_loads() > loads; })) << "the start page was not loaded";
    ASSERT_TRUE(page_ready()) << "the page never mounted";
  }

  // The program ends (as Quit ends it) and starts again on the same data folder, its start
  // page loaded anew in the same window.
  void restart_program() {
    stop_auto_backup_scheduler(*app);
    test::shut_down_pool(*pool);
    app.reset();
    pool = std::make_shared<CommandPool>();
    set_up_program();
  }

  // Waits for a page to have mounted; script errors and refused loads from then on fail the
  // step that follows them.
  ::testing::AssertionResult page_ready() {
    if (auto mounted = poll(R"(return document.body?.dataset.appReady === "true" ? "ok" : "loading";)"); !mounted)
      return mounted;
    run_in_page(view(), R"(
        window.__faults = [];
        window.addEventListener("error", (e) => window.__faults.push("error: " + e.message));
        window.addEventListener("unhandledrejection", (e) => window.__faults.push("rejection: " + e.reason));
        document.addEventListener("securitypolicyviolation", (e) => window.__faults.push("refused: " + e.blockedURI));
        return true;)");
    return ::testing::AssertionSuccess();
  }

  void TearDown() override {
    if (HasFailure() && window) {
      // The screen the walk stopped at, the recovery key hidden.
      run_in_page(view(),
                  "document.querySelectorAll('[data-testid=recovery-key-text]').forEach((e) => e.style.visibility = "
                  "'hidden'); return true;");
      (void)shot("failure", "*");
    }
    test::shut_down_pool(*pool);
    window.reset();
    app.reset();
  }

  WebKitWebView* view() const { return window->web_view(); }

  // Runs `body` (after the page helpers) every 50 ms until it answers "ok".
  ::testing::AssertionResult poll(std::string_view body, std::chrono::milliseconds timeout = 20s) {
    std::string script = std::string(kPageHelpers) + std::string(body);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    while ((answer = run_in_page(view(), script)) != R"("ok")") {
      if (std::chrono::steady_clock::now() > deadline) {
        auto screen =
            run_in_page(view(), "return document.body.innerText.replace(/TQRW[-0-9A-Z]+/g, 'TQRW-…').slice(0, 1500);");
        return ::testing::AssertionFailure() << "last answer " << answer << "; the screen reads: " << screen;
      }
      auto next = std::chrono::steady_clock::now() + 50ms;
      spin_until([&] { return std::chrono::steady_clock::now() >= next; });
    }
    return ::testing::AssertionSuccess();
  }

  // Waits until an element on screen reads exactly `text`.
  ::testing::AssertionResult see(std::string_view text) {
    return poll("return all('body *').some((e) => shown(e) && norm(e.innerText) === " + quoted(text) +
                ") ? 'ok' : 'not on screen';")
           << " (waiting for " << quoted(text) << ")";
  }

  // Clicks the one enabled button (tab, link, label) on screen that reads `text`, once there
  // is exactly one.
  ::testing::AssertionResult click(std::string_view text) {
    return poll(R"(
        const found = innermost(all("button, [role=tab], a, label").filter((e) => named(e, )" +
                quoted(text) + R"()));
        if (found.length !== 1) return found.length + " buttons";
        const button = found[0];
        if (button.disabled) return "disabled";
        button.scrollIntoView({block: "center"});
        button.click();
        return "ok";)")
           << " (clicking " << quoted(text) << ")";
  }

  // Types `value` into the field whose label (or, without one, accessible name) reads `label`,
  // as the keyboard would leave it: the value set, then input and change.
  ::testing::AssertionResult type(std::string_view label, std::string_view value) {
    return poll(R"(
        const text = )" +
                quoted(label) + R"(;
        const labels = all("label").filter((l) => named(l, text));
        const fields = labels.length > 0
            ? labels.map((l) => (l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector("input")))
            : all("input, textarea").filter((e) => named(e, text));
        if (fields.length !== 1 || !fields[0]) return fields.length + " fields";
        const field = fields[0];
        field.scrollIntoView({block: "center"});
        field.focus();
        Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), "value").set.call(field, )" +
                quoted(value) + R"();
        field.dispatchEvent(new InputEvent("input", {bubbles: true, inputType: "insertText"}));
        field.dispatchEvent(new Event("change", {bubbles: true}));
        return "ok";)")
           << " (typing into " << quoted(label) << ")";
  }

  // The value the field labelled `label` shows (the page writes some itself).
  ::testing::AssertionResult shows_value(std::string_view label, std::string_view value) {
    return poll("const f = all('input').find((e) => named(e, " + quoted(label) +
                ")); return f && f.value === " + quoted(value) + " ? 'ok' : (f ? f.value : 'no field');")
           << " (the value of " << quoted(label) << ")";
  }

  // Clicks `button`, picks `folder` in the folder dialog it opens and sees the field `label`
  // show it.
  ::testing::AssertionResult choose_folder(std::string_view button, const std::filesystem::path& folder,
                                           std::string_view label) {
    folder_dialog->answer(folder);
    if (auto clicked = click(button); !clicked) return clicked;
    return shows_value(label, folder.string());
  }

  // NN-name.png of what the window shows once its fonts are in and two frames are drawn; the
  // step fails on a script error or refused load since the last one, and on an alert other
  // than `alert` ("*": any, and no check).
  ::testing::AssertionResult shot(std::string_view name, std::string_view alert = "") {
    if (alert != "*") {
      auto faults = run_in_page(view(), "return window.__faults.splice(0);");
      if (faults != "[]") return ::testing::AssertionFailure() << name << ": " << faults;
      auto alerts =
          run_in_page(view(), std::string(kPageHelpers) +
                                  "return all('[role=alert]').filter(shown).map((e) => norm(e.innerText)).join('|');");
      if (alerts != quoted(alert)) return ::testing::AssertionFailure() << name << ": alerts " << alerts;
    }
    run_in_page(view(),
                "await document.fonts.ready; await new Promise((r) => requestAnimationFrame(() => "
                "requestAnimationFrame(r))); return true;");
    ++shots_taken;
    auto path =
        shots / ((shots_taken < 10 ? "0" : "") + std::to_string(shots_taken) + "-" + std::string(name) + ".png");
    auto error = std::make_shared<std::optional<std::string>>();
    window->snapshot(path.string(), [error](std::string e) { *error = std::move(e); });
    if (!spin_until([&] { return error->has_value(); }))
      return ::testing::AssertionFailure() << name << ": no snapshot";
    if (!(*error)->empty()) return ::testing::AssertionFailure() << name << ": " << **error;
    return ::testing::AssertionSuccess();
  }

  // Clicks the element with the test id `testid` (the first of them on screen).
  ::testing::AssertionResult click_testid(std::string_view testid) {
    return poll("const e = all('[data-testid=' + " + quoted(testid) +
                " + ']').find(shown); if (!e) return 'none';"
                " if (e.disabled) return 'disabled'; e.scrollIntoView({block: 'center'}); e.click(); return 'ok';")
           << " (clicking " << quoted(testid) << ")";
  }

  // NN-name.png of the whole screen, where the menus and dialogs the web view's own pictures
  // leave out are seen too.
  ::testing::AssertionResult screen(std::string_view name) {
    ++shots_taken;
    auto path =
        shots / ((shots_taken < 10 ? "0" : "") + std::to_string(shots_taken) + "-" + std::string(name) + ".png");
    if (!test::screen_shot(path)) return ::testing::AssertionFailure() << name << ": no picture of the screen";
    return ::testing::AssertionSuccess();
  }

  // The middle of the first element on screen matching `selector`, in the view's coordinates.
  std::optional<std::pair<int, int>> middle_of(std::string_view selector) {
    auto at = json::from_json_text<std::vector<int>>(run_in_page(
        view(),
        std::string(kPageHelpers) + "const e = all(" + quoted(selector) +
            ").find(shown); if (!e) return []; e.scrollIntoView({block: 'center'});"
            " const r = e.getBoundingClientRect(); return [Math.round(r.x + 8), Math.round(r.y + r.height / 2)];"));
    if (!at || at->size() != 2) return std::nullopt;
    return std::pair{(*at)[0], (*at)[1]};
  }

  // Waits for the Save dialog, reads what it offers (name, folder), and answers it: `save_as`
  // typed in, or Cancel when absent.
  ::testing::AssertionResult answer_save_dialog(std::string_view shot_name,
                                                std::pair<std::string, std::string>& offered,
                                                const std::optional<std::filesystem::path>& save_as) {
    GtkWidget* dialog = nullptr;
    if (!spin_until([&] { return (dialog = test::file_chooser_on_screen()) != nullptr; }))
      return ::testing::AssertionFailure() << "no Save dialog";
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    offered = {test::current_name(chooser), test::current_folder(chooser)};
    // A moment for the dialog to draw itself.
    spin_until([] { return false; }, 500ms);
    if (auto pictured = screen(shot_name); !pictured) return pictured;
    test::answer_file_chooser(dialog, save_as);
    if (!spin_until([&] { return test::file_chooser_on_screen() == nullptr; }))
      return ::testing::AssertionFailure() << "the Save dialog stayed";
    return ::testing::AssertionSuccess();
  }

  // Restores the files selected on the Files screen to `folder` through the restore dialog,
  // `if_exists` picked when given; the dialog pictured as `dialog_shot`, and its confirming
  // step as `confirm_shot` when given.
  ::testing::AssertionResult restore_selected_to(const std::filesystem::path& folder, std::string_view if_exists,
                                                 std::string_view dialog_shot, std::string_view confirm_shot = "") {
    if (auto opened = click_testid("bulk-restore-button"); !opened) return opened;
    if (auto shown = see("Restore Files"); !shown) return shown;
    if (auto custom = click("Custom path"); !custom) return custom;
    if (auto chosen = choose_folder("Browse", folder, "Custom restore path"); !chosen) return chosen;
    if (!if_exists.empty())
      if (auto picked = click(if_exists); !picked) return picked;
    if (auto pictured = shot(dialog_shot); !pictured) return pictured;
    if (auto reviewed = click("Review & Restore"); !reviewed) return reviewed;
    if (auto confirming = see("Confirm Restore"); !confirming) return confirming;
    if (!confirm_shot.empty())
      if (auto pictured = shot(confirm_shot); !pictured) return pictured;
    return click("Confirm & Restore");
  }

  // A key pressed in the window, as the keyboard sends it to the focused web view.
  void press(guint keyval, guint state = 0) { test::press_key(GTK_WIDGET(view()), keyval, state); }

  // Puts the keyboard's focus on the element `element_js` finds (it becomes the opener the
  // dialog gives focus back to) and presses Enter on it.
  ::testing::AssertionResult enter_on(std::string_view element_js) {
    auto focused = poll("const e = " + std::string(element_js) +
                        "; if (!e) return 'none'; e.scrollIntoView({block: 'center'}); e.focus();"
                        " window.__opener = e; return document.activeElement === e ? 'ok' : 'not focused';");
    if (!focused) return focused;
    press(GDK_KEY_Return);
    return ::testing::AssertionSuccess();
  }

  // Tab from the control the dialog `testid` focused on opening, until the focus is back
  // there: every stop inside the dialog, at least `at_least` controls on the way, and
  // Shift+Tab from there goes back to the last of them. The controls passed, in order. With
  // `from_x`, the keys come from the X server (Shift+Tab as ISO_Left_Tab), not as GTK events.
  ::testing::AssertionResult tab_cycles_inside(std::string_view testid, std::size_t at_least,
                                               std::vector<std::string>& stops, bool from_x = false) {
    // Tab (or Shift+Tab), once the focus has moved.
    auto tab = [&](bool shift) {
      run_in_page(view(), "window.__before = document.activeElement; return true;");
      if (from_x)
        test::x_tap(GTK_WIDGET(view()), GDK_KEY_Tab, shift);
      else if (shift)
        press(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
      else
        press(GDK_KEY_Tab);
      return poll(
          "return document.activeElement !== window.__before ? 'ok' : 'stays on ' + "
          "describe(document.activeElement);",
          3s);
    };
    const std::string dialog = "document.querySelector('[data-testid=" + std::string(testid) + "]')";
    auto started = poll("const d = " + dialog +
                        "; if (!d) return 'no dialog'; const a = document.activeElement;"
                        " if (!d.contains(a)) return 'focus outside on ' + describe(a);"
                        " window.__start = a; window.__last = null; return 'ok';");
    if (!started) return started << " (the dialog took no focus)";
    stops.clear();
    auto describe_start = [&] {
      return json::from_json_text<std::string>(
                 run_in_page(view(), std::string(kPageHelpers) + "return describe(window.__start);"))
          .value_or("?");
    };
    for (int presses = 0; presses < 40; ++presses) {
      if (auto moved = tab(false); !moved) return moved << " (Tab after " << stops.size() << " stops)";
      auto at = json::from_json_text<std::string>(
          run_in_page(view(), std::string(kPageHelpers) + "const d = " + dialog +
                                  ", a = document.activeElement; if (!d || !d.contains(a)) return 'out:' + describe(a);"
                                  " if (a === window.__start) return 'back'; window.__last = a; return describe(a);"));
      if (!at) return ::testing::AssertionFailure() << "no answer from the page";
      if (at->starts_with("out:"))
        return ::testing::AssertionFailure()
               << "Tab left the dialog for " << at->substr(4) << " after " << ::testing::PrintToString(stops);
      if (*at == "back") {
        if (stops.size() < at_least) return ::testing::AssertionFailure() << "only " << ::testing::PrintToString(stops);
        // Shift+Tab goes the same way back, past either end, round to the start.
        std::vector<std::string> back = {describe_start()};
        back.insert(back.end(), stops.begin(), stops.end());
        for (std::size_t i = back.size(); i-- > 0;) {
          if (auto moved = tab(true); !moved) return moved << " (Shift+Tab back towards " << back[i] << ")";
          auto on = json::from_json_text<std::string>(
              run_in_page(view(), std::string(kPageHelpers) + "const d = " + dialog +
                                      ", a = document.activeElement; return d && d.contains(a) ? describe(a) : "
                                      "'out:' + describe(a);"));
          if (!on || *on != back[i])
            return ::testing::AssertionFailure() << "Shift+Tab reached " << on.value_or("?") << " instead of "
                                                 << back[i] << " (" << ::testing::PrintToString(back) << ")";
        }
        return ::testing::AssertionSuccess();
      }
      stops.push_back(*at);
    }
    return ::testing::AssertionFailure() << "Tab never came back: " << ::testing::PrintToString(stops);
  }

  // Esc closes the dialog `testid` and the focus is back on the control that opened it.
  ::testing::AssertionResult esc_closes(std::string_view testid) {
    press(GDK_KEY_Escape);
    return poll("return document.querySelector('[data-testid=" + std::string(testid) +
                    "]') ? 'still open' : document.activeElement === window.__opener ? 'ok' : 'focus on ' + "
                    "describe(document.activeElement);",
                5s)
           << " (Esc in " << testid << ")";
  }

  // A call of the page's command bridge: "ok", or "refused: " and the error.
  std::string call(std::string_view command, std::string_view args) {
    return json::from_json_text<std::string>(
               run_in_page(view(), "return await window.vaultmere.core.invoke(" + quoted(command) + ", " +
                                       std::string(args) +
                                       ").then(() => 'ok', (e) => 'refused: ' + JSON.stringify(e));"))
        .value_or("no answer");
  }

  // An account as set-up leaves it (encryption, this computer, a recovery key, a folder on
  // the backup disk as storage, `folder` protected), signed in and unlocked through the page,
  // and its first backup run from the dashboard.
  ::testing::AssertionResult signed_in_with(const std::filesystem::path& folder) {
    const std::string email = "sam@example.com";
    user = service.create_verified_account(email, "account-pass-1");
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"login", "{request: {email: " + quoted(std::string_view(email)) + ", password: 'account-pass-1'}}"},
        {"setup_encryption", "{request: {password: " + quoted(kPassword) + "}}"},
        {"get_or_create_device", "{display_name: 'work-laptop'}"},
        {"export_recovery_key", "{}"}};
    for (const auto& [command, args] : calls)
      if (auto answer = call(command, args); answer != "ok")
        return ::testing::AssertionFailure() << command << ": " << answer;
    auto disk = disks / "backup-disk";
    std::filesystem::create_directories(disk);
    auto storage = test::register_storage_for_test(*app->state.services, *app->state.keys->dek(),
                                                   {api::LocalFilesystemConfig{disk.string()}}, "Backup disk");
    test::register_config_for_test(*app->state.services, *app->state.keys->derived_keys(), *app->state.device_id->get(),
                                   folder, storage);
    const std::vector<std::function<::testing::AssertionResult()>> steps = {
        [&] { return see("Welcome Back"); },
        [&] { return type("Email", email); },
        [&] { return type("Password", "account-pass-1"); },
        [&] { return click("Log In"); },
        [&] { return see("Unlock Encryption"); },
        [&] { return type("Unlock Password", kPassword); },
        [&] { return click("Unlock"); },
        [&] { return click("I Accept"); },
        [&] { return see("Your backup status at a glance"); },
        [&] { return click_testid("quick-backup-button"); },
    };
    for (const auto& step : steps)
      if (auto done = step(); !done) return done;
    return poll(
        "const p = all('[data-testid=backup-progress], [data-testid=backup-up-to-date]').find(shown);"
        " return p && norm(p.innerText).startsWith('Completed') ? 'ok' : (p ? norm(p.innerText) : 'no progress');",
        60s);
  }

  // The times the service has stored a recovery copy of the key.
  int recovery_stores() {
    auto all = service.wrapped_keys(user);
    auto copy = std::ranges::find(all, std::string("Recovery"), &test::WrappedKeyRecord::key_type);
    return copy == all.end() ? 0 : copy->times_stored;
  }

  // What has the keyboard's focus, as `describe` reads it.
  std::string focused() {
    return json::from_json_text<std::string>(
               run_in_page(view(), std::string(kPageHelpers) + "return describe(document.activeElement);"))
        .value_or("?");
  }

  // Focuses the control `element_js` finds and holds Enter on it for a second, as the X
  // server sends a held key: the press, then its auto-repeats.
  // The page sees the press and every repeat as a keydown; how many of them it was told are
  // repeats is written to the test's record.
  ::testing::AssertionResult hold_enter_on(std::string_view element_js) {
    auto focused = poll("const e = " + std::string(element_js) +
                        "; if (!e) return 'none'; e.scrollIntoView({block: 'center'}); e.focus();"
                        " window.__opener = e; window.__enters = [];"
                        " if (!window.__counting) { window.__counting = true; window.addEventListener('keydown',"
                        " (k) => { if (k.key === 'Enter') window.__enters.push(k.repeat); }, true); }"
                        " return document.activeElement === e ? 'ok' : 'not focused';");
    if (!focused) return focused;
    test::x_hold(GTK_WIDGET(view()), GDK_KEY_Return, 1s);
    auto seen = json::from_json_text<std::vector<bool>>(run_in_page(view(), "return window.__enters;"));
    if (!seen || seen->size() < 5)
      return ::testing::AssertionFailure()
             << "the held Enter reached the page as " << (seen ? seen->size() : 0) << " keydowns";
    RecordProperty("enter_keydowns", static_cast<int>(seen->size()));
    RecordProperty("enter_keydowns_marked_repeat", static_cast<int>(std::ranges::count(*seen, true)));
    return ::testing::AssertionSuccess();
  }

  static constexpr std::string_view kPassword = "Blue-Harbor-Lantern-9";
  std::string user;
  test::ServiceDouble service;
  test::TempDir data;
  test::TempDir disks;  // the backup disk and the user's files
  std::filesystem::path shots;
  int shots_taken = 0;
  std::shared_ptr<const config::AppContext> context;
  std::shared_ptr<GtkMainThread> main = std::make_shared<GtkMainThread>();
  std::shared_ptr<CommandPool> pool = std::make_shared<CommandPool>();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<HeadlessFolderDialog> folder_dialog = std::make_shared<HeadlessFolderDialog>();
  std::shared_ptr<HeadlessTray> tray = std::make_shared<HeadlessTray>(main);
  std::shared_ptr<GtkMainWindow> window;
  std::shared_ptr<const App> app;
};

TEST_F(UiWindowTest, APersonSignsUpSetsUpThisComputerAndSavesTheRecoveryKey) {
  const std::string email = "alex@example.com";
  // The page's own style sheet and fonts apply (an unstyled page still shows its texts).
  ASSERT_TRUE(see("Welcome Back"));
  EXPECT_TRUE(
      poll("return getComputedStyle(document.querySelector('.btn-primary')).backgroundColor !== 'rgba(0, 0, 0, 0)' "
           "&& getComputedStyle(document.body).fontFamily.includes('Inter') ? 'ok' : 'unstyled';"));
  ASSERT_TRUE(shot("sign-in"));

  ASSERT_TRUE(click("Sign Up"));
  ASSERT_TRUE(see("Create Account"));
  ASSERT_TRUE(type("Name", "Alex Morgan"));
  ASSERT_TRUE(type("Email", "alex@example"));
  ASSERT_TRUE(see("Enter a valid email address"));
  ASSERT_TRUE(type("Email", email));
  ASSERT_TRUE(type("Password", "account-pass-1"));
  ASSERT_TRUE(shot("sign-up"));
  ASSERT_TRUE(click("Sign Up"));

  ASSERT_TRUE(see("Verify Your Email"));
  ASSERT_TRUE(see(email));
  auto signed_up = service.user_id(email);
  ASSERT_TRUE(signed_up) << "the service has no account";
  EXPECT_EQ(service.account(*signed_up)->name, "Alex Morgan");
  EXPECT_FALSE(service.account(*signed_up)->email_verified);
  ASSERT_TRUE(shot("verify-email"));
  ASSERT_TRUE(type("Verification Code", "000000"));
  ASSERT_TRUE(click("Verify Email"));
  ASSERT_TRUE(see("Invalid verification code"));
  ASSERT_TRUE(shot("wrong-code", "Invalid verification code"));
  ASSERT_TRUE(type("Verification Code", service.verification_code(email).value()));
  ASSERT_TRUE(click("Verify Email"));

  ASSERT_TRUE(see("Before you continue"));
  ASSERT_TRUE(see("To complete your account setup, please review and accept the following policies."));
  ASSERT_TRUE(see("Terms of Service"));
  ASSERT_TRUE(see("Version 3"));
  EXPECT_TRUE(service.account(*signed_up)->email_verified);
  ASSERT_TRUE(shot("policies"));
  ASSERT_TRUE(click("I Accept"));

  ASSERT_TRUE(see("Set Encryption Password"));
  auto decisions = service.policy_decisions(*signed_up);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].decision, "accepted");
  ASSERT_TRUE(type("Encryption Password", "Blue-Harbor-Lantern-9"));
  ASSERT_TRUE(type("Confirm Password", "Blue-Harbor-Lantern"));
  ASSERT_TRUE(see("Passwords do not match."));
  ASSERT_TRUE(shot("encryption-mismatch"));
  ASSERT_TRUE(type("Confirm Password", "Blue-Harbor-Lantern-9"));
  ASSERT_TRUE(see("Passwords match"));
  ASSERT_TRUE(shot("encryption-ready"));
  ASSERT_TRUE(click("Continue"));

  ASSERT_TRUE(see("Encryption is ready on this device."));
  ASSERT_TRUE(see("Register this device to start backing up"));
  auto keys = service.wrapped_keys(*signed_up);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key_type, "Password");
  ASSERT_TRUE(shows_value("Device Name", "test-host")) << "the host name is offered";
  ASSERT_TRUE(type("Device Name", "work-laptop"));
  ASSERT_TRUE(shot("device"));
  ASSERT_TRUE(click("Register Device"));

  ASSERT_TRUE(see("Choose backup storage"));
  auto devices = service.devices(*signed_up);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].display_name, "work-laptop");
  EXPECT_EQ(devices[0].platform, "linux");
  EXPECT_EQ(app->state.device_id->get(), Uuid::parse_hyphenated(devices[0].id));
  ASSERT_TRUE(click("External Folder"));
  ASSERT_TRUE(type("Storage Name", "Backup disk"));
  auto disk = disks / "backup-disk";
  std::filesystem::create_directories(disk);
  ASSERT_TRUE(choose_folder("Browse", disk, "Local Storage Path"));
  ASSERT_TRUE(click("Test Connection"));
  ASSERT_TRUE(see("✓ Path accessible"));
  ASSERT_TRUE(shot("folder-storage"));
  ASSERT_TRUE(click("Continue"));

  ASSERT_TRUE(see("Choose what to protect"));
  auto storages = service.storages(*signed_up);
  ASSERT_EQ(storages.size(), 1u);
  EXPECT_EQ(storages[0].name, "Backup disk");
  EXPECT_EQ(storages[0].storage_type, "LocalFilesystem");
  auto documents = disks.write("Documents/notes.txt", "plans").parent_path();
  // What the first backup protects: names in other scripts, a folder, bytes that are not
  // text, and modification times of their own (whole seconds, as the service records them).
  const std::string cjk_name = "日本語ファイル.txt";
  std::string photo(70'000, '\0');
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((i * 7919) % 251);
  std::map<std::string, std::string> protected_files = {
      {"notes.txt", "plans"}, {cjk_name, "こんにちは"}, {"Trips/café Ærø.jpg", photo}};
  std::map<std::string, std::filesystem::file_time_type> modified;
  auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  when = std::chrono::time_point_cast<std::chrono::seconds>(when);
  for (const auto& [name, bytes] : protected_files) {
    auto path = disks.write("Documents/" + name, bytes);
    when -= std::chrono::hours(25);
    std::filesystem::last_write_time(path, when);
    modified[name] = when;
  }
  ASSERT_TRUE(choose_folder("Choose Folder", documents, "Folder to protect"));
  ASSERT_TRUE(shot("first-folder"));
  ASSERT_TRUE(click("Complete Setup"));

  ASSERT_TRUE(see("Your backup status at a glance"));
  ASSERT_TRUE(see("Your first backup is ready to start"));
  ASSERT_TRUE(see("Default Backup"));
  ASSERT_TRUE(see("No activity yet. Run your first backup to see it here."));
  auto configs = service.configurations(*signed_up);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].display_name, "Default Backup");
  EXPECT_EQ(configs[0].storage_id, storages[0].id);
  EXPECT_EQ(configs[0].local_device_id, devices[0].id);
  ASSERT_TRUE(shot("dashboard"));

  // ---- the first backup, from the dashboard ----
  ASSERT_TRUE(click_testid("quick-backup-button"));
  ASSERT_TRUE(
      poll("const p = all('[data-testid=backup-progress], [data-testid=backup-up-to-date]').find(shown);"
           " return p && norm(p.innerText).startsWith('Completed') ? 'ok' : (p ? norm(p.innerText) : 'no progress');",
           60s));
  auto jobs = service.backup_jobs(*signed_up);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "completed");
  EXPECT_EQ(jobs[0].files.size(), 3u);
  ASSERT_TRUE(shot("backup-completed"));
  // The counters and the latest jobs load again once the run has ended.
  EXPECT_TRUE(
      poll("return all('body *').some((e) => shown(e) && norm(e.innerText) === '3 files protected across 1 active "
           "configs') ? 'ok' : 'stale';",
           8s))
      << "the dashboard kept its counters from before the backup";
  EXPECT_TRUE(
      poll("return all('body *').some((e) => shown(e) && norm(e.innerText) === 'No activity yet. Run your first "
           "backup to see it here.') ? 'stale' : 'ok';",
           8s))
      << "the latest jobs were not loaded again";
  ASSERT_TRUE(shot("dashboard-after-backup"));

  // ---- Files, a version, and a name in another script ----
  ASSERT_TRUE(click("Files"));
  ASSERT_TRUE(click_testid("config-choice"));
  ASSERT_TRUE(see("3 files"));
  ASSERT_TRUE(see(cjk_name));
  // Each character of the name drawn in the font the list uses, against one no font has:
  // a box is the same picture as that one (or nothing at all).
  EXPECT_TRUE(poll(R"(
      const name = all('.file-path .ellipsis').find((e) => shown(e) && e.innerText.includes("日本語"));
      if (!name) return "no name";
      const style = getComputedStyle(name);
      const canvas = document.createElement("canvas");
      canvas.width = 64; canvas.height = 64;
      const pen = canvas.getContext("2d");
      pen.font = `${style.fontWeight} 32px ${style.fontFamily}`;
      const picture = (ch) => { pen.clearRect(0, 0, 64, 64); pen.fillText(ch, 8, 44); return pen.getImageData(0, 0, 64, 64).data.join(); };
      const blank = picture(" "), none = picture("͸");
      const boxes = [..."日本語ファイル"].filter((ch) => { const p = picture(ch); return p === none || p === blank; });
      return boxes.length === 0 ? "ok" : "drawn as boxes: " + boxes.join("") + " in " + style.fontFamily;)"))
      << "the CJK name renders as boxes";
  ASSERT_TRUE(shot("files"));
  ASSERT_TRUE(
      poll("const row = all('[data-testid=file-row]').find((e) => shown(e) && e.innerText.includes('notes.txt'));"
           " if (!row) return 'no row'; row.click(); return 'ok';"));
  ASSERT_TRUE(
      poll("const v = all('[data-testid=version-row]').find(shown); return v && norm(v.innerText).startsWith('v1') "
           "? 'ok' : (v ? norm(v.innerText) : 'no version');"));
  ASSERT_TRUE(shot("version"));

  // ---- everything restored to a folder of one's own ----
  auto restored = disks / "Restored here";
  std::filesystem::create_directories(restored);
  ASSERT_TRUE(click_testid("select-all-checkbox"));
  ASSERT_TRUE(restore_selected_to(restored, "", "restore-dialog", "restore-confirm"));
  ASSERT_TRUE(see("Restore completed — 3 files"));
  ASSERT_TRUE(shot("restore-completed"));
  for (const auto& [name, bytes] : protected_files) {
    SCOPED_TRACE(name);
    auto path = restored / name;
    ASSERT_TRUE(std::filesystem::exists(path)) << "not restored";
    EXPECT_EQ(test::read_file(path), bytes);
    auto seconds = [](std::filesystem::file_time_type t) {
      return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_EQ(seconds(std::filesystem::last_write_time(path)), seconds(modified[name]))
        << "the restore did not give back its modification time";
  }

  // ---- a session that outlives its access token ----
  // Every access token the program holds has expired at the service; renewed tokens rotate.
  service.set_refresh_token_rotation(true);
  int refreshes = service.refresh_count();
  service.advance(std::chrono::minutes(16));
  ASSERT_TRUE(click("Dashboard"));
  // Requests that meet the expired token together each renew it; with rotation all but the
  // first are refused, and the counters stay "--".
  EXPECT_TRUE(see("3 files protected across 1 active configs")) << "a renewal of the token failed";
  ASSERT_TRUE(click("Files"));
  ASSERT_TRUE(click_testid("config-choice"));
  ASSERT_TRUE(see("3 files"));
  ASSERT_TRUE(shot("after-token-expiry"));
  // The requests that met the expired token renewed it once, together.
  EXPECT_EQ(service.refresh_count(), refreshes + 1);

  // The recovery key is saved from Settings once set-up is done. Its screen is not pictured:
  // the key is a secret even here.
  ASSERT_TRUE(click("Settings"));
  ASSERT_TRUE(click("Security"));
  ASSERT_TRUE(see("Not exported"));
  ASSERT_TRUE(
      see("Recovery key not saved. If you forget your password and lose this device, your backup cannot be unlocked."));
  ASSERT_TRUE(shot("security"));
  ASSERT_TRUE(click("Save Recovery Key"));
  ASSERT_TRUE(
      see("Write down or save this recovery key somewhere safe. You will need to confirm it in the next step."));
  // What the person copies off the screen, to type it back.
  auto key = json::from_json_text<std::string>(
      run_in_page(view(), "return document.querySelector('[data-testid=recovery-key-text]')?.innerText.trim() ?? '';"));
  ASSERT_TRUE(key && key->starts_with("TQRW-")) << "no recovery key on screen";
  keys = service.wrapped_keys(*signed_up);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].key_type, "Recovery");
  // Saved through the Save dialog: the page's name in the download folder offered, the file
  // the person names written with the key alone, readable by its owner only.
  test::DownloadFolderHome home;
  const auto& downloads = home.downloads;
  auto old_mask = ::umask(022);
  // The key off the screen before its dialog is pictured.
  run_in_page(view(),
              "document.querySelectorAll('[data-testid=recovery-key-text]').forEach((e) => e.style.visibility = "
              "'hidden'); return true;");
  ASSERT_TRUE(click("Download .txt"));
  std::pair<std::string, std::string> offered;
  ASSERT_TRUE(answer_save_dialog("recovery-key-save-cancelled", offered, std::nullopt));
  EXPECT_EQ(offered, (std::pair<std::string, std::string>{"vaultmere-recovery-key.txt", downloads.string()}));
  auto saved_key = disks / "keys" / "my recovery key.txt";
  std::filesystem::create_directories(saved_key.parent_path());
  ASSERT_TRUE(click("Download .txt"));
  ASSERT_TRUE(answer_save_dialog("recovery-key-save-dialog", offered, saved_key));
  ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(saved_key); })) << "the key was not saved";
  EXPECT_EQ(test::read_file(saved_key), *key);
  struct stat saved_mode {};
  ASSERT_EQ(::stat(saved_key.c_str(), &saved_mode), 0);
  EXPECT_EQ(saved_mode.st_mode & 07777, 0600u);
  EXPECT_TRUE(std::filesystem::is_empty(downloads)) << "Cancel wrote a file";
  ::umask(old_mask);
  run_in_page(view(),
              "document.querySelectorAll('[data-testid=recovery-key-text]').forEach((e) => e.style.visibility = ''); "
              "return true;");
  ASSERT_TRUE(click("I understand that Vaultmere cannot recover this key for me."));
  ASSERT_TRUE(click("I've saved it — Continue"));
  ASSERT_TRUE(see("Enter your recovery key below to confirm you've saved it correctly."));
  ASSERT_TRUE(type("Recovery key", *key + "X"));
  ASSERT_TRUE(click("Verify & Save"));
  ASSERT_TRUE(see("Recovery key does not match. Please try again."));
  ASSERT_TRUE(type("Recovery key", *key));
  ASSERT_TRUE(click("Verify & Save"));
  ASSERT_TRUE(see("Recovery key verified and saved"));
  ASSERT_TRUE(shot("recovery-key-saved"));
  ASSERT_TRUE(click("Done"));
  ASSERT_TRUE(see("Show Recovery Key"));
  auto row_reads = [&](std::string_view what) {
    return spin_until([&] {
      auto row = json::from_json_text<std::string>(
          run_in_page(view(), "return document.querySelector('[data-testid=recovery-key-row]')?.innerText ?? '';"));
      return row && row->find(what) != std::string::npos;
    });
  };
  ASSERT_TRUE(row_reads("Verified ")) << "the verified key reads otherwise";
  ASSERT_TRUE(shot("security-done"));

  // "Show Recovery Key" makes a new key: the dialog says so first, Cancel leaves the saved
  // key the service's copy, and confirming replaces it and takes the verification away.
  auto recovery_stores = [&] {
    auto all = service.wrapped_keys(*signed_up);
    auto copy = std::ranges::find(all, std::string("Recovery"), &test::WrappedKeyRecord::key_type);
    return copy == all.end() ? 0 : copy->times_stored;
  };
  int stores = recovery_stores();
  ASSERT_TRUE(click("Show Recovery Key"));
  ASSERT_TRUE(
      see("A recovery key can't be shown again. This makes a new recovery key, and the key you saved before "
          "will stop working."));
  ASSERT_TRUE(shot("show-key-warning"));
  ASSERT_TRUE(click("Cancel"));
  ASSERT_TRUE(row_reads("Verified "));
  EXPECT_EQ(recovery_stores(), stores) << "Cancel replaced the saved key";
  ASSERT_TRUE(click("Show Recovery Key"));
  ASSERT_TRUE(click("Make New Key"));
  ASSERT_TRUE(
      see("Write down or save this recovery key somewhere safe. You will need to confirm it in the next step."));
  EXPECT_EQ(recovery_stores(), stores + 1);
  // The key that unlocks from now on, copied off the screen.
  auto new_key = json::from_json_text<std::string>(
      run_in_page(view(), "return document.querySelector('[data-testid=recovery-key-text]')?.innerText.trim() ?? '';"));
  ASSERT_TRUE(new_key && new_key->starts_with("TQRW-")) << "no new recovery key on screen";
  ASSERT_TRUE(click("Close"));
  ASSERT_TRUE(row_reads("Exported, not verified")) << "the new key reads as verified";
  ASSERT_TRUE(
      see("Recovery key not verified. Until you type it back, you cannot be sure the key you saved will unlock your "
          "backup."));
  ASSERT_TRUE(shot("new-key-not-verified"));
  EXPECT_EQ(run_in_page(view(), "return localStorage.getItem('vaultmere_rk_verified_at');"), "null");

  // ---- the keyboard in the password dialog: Tab stays inside, Esc closes, focus comes back ----
  const std::string change_password_button = "innermost(all('button').filter((e) => named(e, 'Change Password')))[0]";
  ASSERT_TRUE(enter_on(change_password_button));
  ASSERT_TRUE(see("Change Encryption Password"));
  std::vector<std::string> stops;
  ASSERT_TRUE(tab_cycles_inside("change-password-modal", 4, stops));
  EXPECT_NE(std::ranges::find(stops, "New Password"), stops.end()) << ::testing::PrintToString(stops);
  ASSERT_TRUE(shot("password-dialog-keyboard"));
  ASSERT_TRUE(esc_closes("change-password-modal"));
  ASSERT_TRUE(shot("password-dialog-closed-by-esc"));

  // ---- a restore onto a folder that already has one file and cannot take another ----
  // notes.txt is there (Skip existing keeps it), and a file stands where the Trips folder
  // would go, so its photo cannot be written; the Japanese name is restored.
  auto again = disks / "Restored again";
  disks.write("Restored again/notes.txt", "kept as it was");
  disks.write("Restored again/Trips", "a file where the folder goes");
  ASSERT_TRUE(click("Files"));
  ASSERT_TRUE(click_testid("config-choice"));
  ASSERT_TRUE(see("3 files"));
  ASSERT_TRUE(click_testid("select-all-checkbox"));
  // The restore dialog from the keyboard first: Tab cycles in it and Esc gives the focus
  // back to Restore.
  ASSERT_TRUE(enter_on("all('[data-testid=bulk-restore-button]').find(shown)"));
  ASSERT_TRUE(see("Restore Files"));
  ASSERT_TRUE(tab_cycles_inside("restore-modal", 4, stops));
  EXPECT_NE(std::ranges::find(stops, "Review & Restore"), stops.end()) << ::testing::PrintToString(stops);
  ASSERT_TRUE(shot("restore-dialog-keyboard"));
  ASSERT_TRUE(esc_closes("restore-modal"));
  ASSERT_TRUE(restore_selected_to(again, "Skip existing", "restore-skip-existing"));
  ASSERT_TRUE(see("Restore completed with errors — 1 restored, 1 skipped, 1 failed"));
  EXPECT_TRUE(
      poll("return all('[data-testid=restore-banner]').some((e) => shown(e) && "
           "e.classList.contains('banner-warning')) ? 'ok' : 'not a warning';"));
  ASSERT_TRUE(shot("restore-with-errors"));
  EXPECT_EQ(test::read_file(again / cjk_name), protected_files[cjk_name]);
  EXPECT_EQ(test::read_file(again / "notes.txt"), "kept as it was") << "Skip existing replaced the file";
  EXPECT_TRUE(std::filesystem::is_regular_file(again / "Trips"));
  // The report: each file as it ended, the failed one with its reason.
  ASSERT_TRUE(click("Backup"));
  ASSERT_TRUE(click("Reports"));
  ASSERT_TRUE(click("Restore reports"));
  ASSERT_TRUE(
      poll("const r = all('[data-testid=restore-report-row]').find(shown); if (!r) return 'no report';"
           " r.click(); return 'ok';"));
  // The text of the row of a report (rows with the test id `rows`) that names `name`.
  auto report_row = [&](std::string_view rows, std::string_view name) {
    std::string text;
    spin_until([&] {
      text = json::from_json_text<std::string>(
                 run_in_page(view(), std::string(kPageHelpers) + "return norm(all('[data-testid=" + std::string(rows) +
                                         "]').find((e) => shown(e) && e.innerText.includes(" + quoted(name) +
                                         "))?.innerText);"))
                 .value_or("");
      return !text.empty();
    });
    return text;
  };
  auto file_row = [&](std::string_view name) { return report_row("restore-file-row", name); };
  auto reads = [](const std::string& row, std::string_view what) { return row.find(what) != std::string::npos; };
  auto skipped = file_row("notes.txt");
  EXPECT_TRUE(reads(skipped, "Skipped")) << skipped;
  auto kept = file_row(cjk_name);
  EXPECT_TRUE(reads(kept, "Completed")) << kept;
  auto failed = file_row("café Ærø.jpg");
  EXPECT_TRUE(reads(failed, "Failed") && reads(failed, "Not a directory")) << failed;
  ASSERT_TRUE(shot("restore-report-with-errors"));
  run_in_page(view(), "document.querySelector('.restore-files')?.scrollIntoView({block: 'center'}); return true;");
  ASSERT_TRUE(shot("restore-report-files"));

  // ---- a run the tray starts: the dashboard and the tray's status line follow it ----
  ASSERT_TRUE(click("Dashboard"));
  ASSERT_TRUE(see("3 files protected across 1 active configs"));
  // The restore before ended here too, its failed file counted with the others.
  EXPECT_TRUE(
      poll("const c = all('[data-testid=restore-progress]').find(shown); return c && norm(c.innerText)"
           ".includes('1 failed 3 / 3 files') ? 'ok' : (c ? norm(c.innerText) : 'no card');"));
  auto latest_backup = [&] {
    return json::from_json_text<std::string>(
               run_in_page(view(), std::string(kPageHelpers) +
                                       "return norm(all('[data-testid=recent-activity] .activity-row').find((e) => "
                                       "shown(e) && e.innerText.startsWith('Backup'))?.innerText);"))
        .value_or("");
  };
  ASSERT_TRUE(spin_until([&] { return !latest_backup().empty(); }));
  // A run the window did not start, ended at the service: the dashboard's counters and its
  // latest job follow it, and the page gives the tray a new status line.
  struct BeforeRun {
    std::string latest;
    int menus;
  };
  auto before_run = [&] { return BeforeRun{latest_backup(), tray->menus_set()}; };
  auto followed = [&](const BeforeRun& before, std::string_view counters) -> ::testing::AssertionResult {
    if (auto counted = see(counters); !counted) return counted << " (the dashboard kept its counters)";
    if (!spin_until([&] {
          auto now = latest_backup();
          return now != before.latest && now.starts_with("Backup Completed 1 files");
        }))
      return ::testing::AssertionFailure() << "the latest job still reads " << latest_backup();
    if (!spin_until([&] {
          auto labels = tray->labels();
          return tray->menus_set() > before.menus && !labels.empty() && labels[0].starts_with("Last backup: ");
        }))
      return ::testing::AssertionFailure() << "the tray reads " << ::testing::PrintToString(tray->labels());
    return ::testing::AssertionSuccess();
  };
  // Waits on the service, asking the page something every second meanwhile: the web view
  // keeps the script context it reads answers with only while it is used, and one it lets go
  // is released inside a GLib callback where the sanitizer's type check misreads the script
  // engine's own reference counts.
  auto job_ended = [&](std::size_t job) {
    auto asked = std::chrono::steady_clock::now();
    return spin_until(
        [&] {
          if (std::chrono::steady_clock::now() - asked > 1s) {
            run_in_page(view(), "return 1;");
            asked = std::chrono::steady_clock::now();
          }
          auto all = service.backup_jobs(*signed_up);
          return all.size() > job && all[job].status == "completed";
        },
        60s);
  };
  auto activity_in_view = [&] {
    run_in_page(view(),
                "document.querySelector('[data-testid=recent-activity]')?.scrollIntoView({block: 'center'}); "
                "return true;");
  };
  auto before = before_run();
  disks.write("Documents/from the tray.txt", "started from the tray");
  ASSERT_TRUE(tray->click(tray_item::kBackupNow)) << "no Backup Now on the tray";
  ASSERT_TRUE(job_ended(1)) << "the tray's run did not end";
  EXPECT_TRUE(followed(before, "4 files protected across 1 active configs"));
  EXPECT_TRUE(
      poll("return all('[data-testid=recent-activity] .activity-row').some((e) => shown(e) && "
           "norm(e.innerText).startsWith('Restore Completed with errors 3 files')) ? 'ok' : 'not read as such';"));
  activity_in_view();
  ASSERT_TRUE(shot("dashboard-after-tray-backup"));

  // ---- a run the scheduler starts, followed the same way ----
  // The frequencies offered start at 15 minutes; the command the Auto-Backup switch sends
  // takes any, and with the scheduler's floor lowered its first pass comes in seconds.
  app->state.scheduler->set_minimum_interval(3s);
  disks.write("Documents/on schedule.txt", "started by the scheduler");
  before = before_run();
  auto invoke = [&](std::string_view command, std::string_view args) {
    return run_in_page(view(), "return await window.vaultmere.core.invoke(" + quoted(command) + ", " +
                                   std::string(args) + ").then(() => 'ok', (e) => 'refused: ' + JSON.stringify(e));");
  };
  ASSERT_EQ(invoke("enable_auto_backup", "{interval_minutes: 0}"), R"("ok")");
  ASSERT_TRUE(job_ended(2)) << "no scheduled run ended";
  ASSERT_EQ(invoke("disable_auto_backup", "{}"), R"("ok")");
  EXPECT_TRUE(followed(before, "5 files protected across 1 active configs"));
  activity_in_view();
  ASSERT_TRUE(shot("dashboard-after-scheduled-backup"));

  // ---- right-clicks: no menu of the web view's own; a text field keeps cut, copy, paste ----
  ASSERT_TRUE(click("Dashboard"));
  ASSERT_TRUE(see("Default Backup"));
  auto outside_fields = middle_of("[data-testid=stats-row]");
  ASSERT_TRUE(outside_fields);
  test::right_click(GTK_WIDGET(view()), outside_fields->first, outside_fields->second);
  spin_until([] { return !test::menus_on_screen().empty(); }, 1500ms);
  EXPECT_EQ(test::menus_on_screen(), std::vector<std::vector<std::string>>{}) << "a menu opened outside the fields";
  ASSERT_TRUE(screen("right-click-no-menu"));
  test::close_menus();
  ASSERT_TRUE(click("Files"));
  ASSERT_TRUE(click_testid("config-choice"));
  ASSERT_TRUE(see("5 files"));
  auto field = middle_of("input[aria-label='Search files']");
  ASSERT_TRUE(field);
  test::right_click(GTK_WIDGET(view()), field->first, field->second);
  ASSERT_TRUE(spin_until([] { return !test::menus_on_screen().empty(); })) << "no menu in the text field";
  EXPECT_EQ(test::menus_on_screen(), (std::vector<std::vector<std::string>>{{"Cu_t", "_Copy", "_Paste"}}));
  spin_until([] { return false; }, 500ms);  // for the menu to draw itself
  ASSERT_TRUE(screen("right-click-text-field"));
  test::close_menus();
  ASSERT_TRUE(spin_until([] { return test::menus_on_screen().empty(); }));

  // ---- locked, then a wrong encryption password ----
  ASSERT_TRUE(click("Lock"));
  ASSERT_TRUE(see("Unlock Encryption"));
  ASSERT_TRUE(type("Unlock Password", "Blue-Harbor-Lantern-8"));
  ASSERT_TRUE(click("Unlock"));
  EXPECT_TRUE(see("Incorrect encryption password. Please try again.")) << "the wrong password reads as a network fault";
  ASSERT_TRUE(shot("unlock-wrong-password", "*"));
  ASSERT_TRUE(type("Unlock Password", "Blue-Harbor-Lantern-9"));
  ASSERT_TRUE(click("Unlock"));
  ASSERT_TRUE(see("Your backup status at a glance"));
  ASSERT_TRUE(see("5 files protected across 1 active configs"));
  ASSERT_TRUE(shot("unlocked"));

  // ---- automatic backup follows the session ----
  // The walk waits seconds for a scheduled run, not the hour the person chose: the harness
  // shortens the scheduler's wait (no setting of the program does).
  app->state.scheduler->set_interval_cap(std::chrono::seconds(3));
  std::string password = "Blue-Harbor-Lantern-9";
  int protected_files_count = 5;
  auto scheduled_run_reaches_the_dashboard = [&](std::string_view what) -> ::testing::AssertionResult {
    if (auto dashboard = click("Dashboard"); !dashboard) return dashboard;
    auto earlier = before_run();
    std::size_t jobs_before = service.backup_jobs(*signed_up).size();
    disks.write("Documents/scheduled " + std::string(what) + ".txt", "on schedule: " + std::string(what));
    if (!job_ended(jobs_before)) return ::testing::AssertionFailure() << "no scheduled run ended (" << what << ")";
    ++protected_files_count;
    return followed(earlier, std::to_string(protected_files_count) + " files protected across 1 active configs");
  };
  auto settings_say_it_runs = [&]() -> ::testing::AssertionResult {
    if (auto settings = click("Settings"); !settings) return settings;
    if (auto tab = click("Backups"); !tab) return tab;
    if (auto active = poll("const p = document.querySelector('[data-testid=auto-backup-pill]'); return p && "
                           "norm(p.innerText) === 'Active' ? 'ok' : (p ? norm(p.innerText) : 'no pill');");
        !active)
      return active << " (the pill)";
    return poll(
        "const n = document.querySelector('[data-testid=next-run]'); return n && "
        "norm(n.innerText).startsWith('Next backup in') ? 'ok' : (n ? norm(n.innerText) : 'no next run');");
  };
  auto sign_in_again = [&]() -> ::testing::AssertionResult {
    if (auto welcome = see("Welcome Back"); !welcome) return welcome;
    if (auto typed = type("Email", email); !typed) return typed;
    if (auto typed = type("Password", "account-pass-1"); !typed) return typed;
    if (auto logged_in = click("Log In"); !logged_in) return logged_in;
    return see("Unlock Encryption");
  };
  auto unlock_with_password = [&]() -> ::testing::AssertionResult {
    if (auto typed = type("Unlock Password", password); !typed) return typed;
    if (auto unlocked = click("Unlock"); !unlocked) return unlocked;
    return see("Your backup status at a glance");
  };

  ASSERT_TRUE(click("Settings"));
  ASSERT_TRUE(click("Backups"));
  ASSERT_TRUE(click("Enable automatic backups"));
  ASSERT_TRUE(settings_say_it_runs());
  ASSERT_TRUE(shot("auto-backup-on"));
  ASSERT_TRUE(scheduled_run_reaches_the_dashboard("first"));
  activity_in_view();
  ASSERT_TRUE(shot("scheduled-run"));

  // Signed out and in again: the scheduler starts again once the key and this computer are
  // known, and runs.
  ASSERT_TRUE(click("Sign Out"));
  ASSERT_TRUE(sign_in_again());
  ASSERT_TRUE(unlock_with_password());
  ASSERT_TRUE(settings_say_it_runs());
  ASSERT_TRUE(shot("auto-backup-after-sign-in"));
  ASSERT_TRUE(scheduled_run_reaches_the_dashboard("after sign-in"));
  activity_in_view();
  ASSERT_TRUE(shot("scheduled-run-after-sign-in"));

  // The same with the recovery key (and the new password it asks for).
  ASSERT_TRUE(click("Sign Out"));
  ASSERT_TRUE(sign_in_again());
  ASSERT_TRUE(click("Forgot password? Use Recovery Key"));
  ASSERT_TRUE(type("Recovery Key", *new_key));
  ASSERT_TRUE(click("Recover"));
  ASSERT_TRUE(see("Set New Password"));
  password = "Blue-Harbor-Lantern-10";
  ASSERT_TRUE(type("New Password", password));
  ASSERT_TRUE(type("Confirm Password", password));
  ASSERT_TRUE(click("Set Password & Continue"));
  ASSERT_TRUE(see("Your backup status at a glance"));
  ASSERT_TRUE(settings_say_it_runs());
  ASSERT_TRUE(scheduled_run_reaches_the_dashboard("after the recovery key"));
  activity_in_view();
  ASSERT_TRUE(shot("scheduled-run-after-recovery-key"));

  // The program starts again on its data folder: sign in, unlock, and it runs.
  restart_program();
  app->state.scheduler->set_interval_cap(std::chrono::seconds(3));
  ASSERT_TRUE(sign_in_again());
  ASSERT_TRUE(shot("started-again"));
  ASSERT_TRUE(unlock_with_password());
  ASSERT_TRUE(settings_say_it_runs());
  ASSERT_TRUE(scheduled_run_reaches_the_dashboard("after a new start"));
  activity_in_view();
  ASSERT_TRUE(shot("scheduled-run-after-new-start"));
  // Off again, so that the runs below are the walk's own.
  ASSERT_TRUE(click("Settings"));
  ASSERT_TRUE(click("Backups"));
  ASSERT_TRUE(click("Enable automatic backups"));
  ASSERT_TRUE(
      poll("const p = document.querySelector('[data-testid=auto-backup-pill]'); return p && norm(p.innerText) "
           "=== 'Off' ? 'ok' : 'still on';"));
  ASSERT_TRUE(spin_until([&] { return !app->state.scheduler->running(); }));

  // ---- a reload while a backup runs: the page shows the session it had, the backup goes on ----
  auto held_file = std::make_shared<std::promise<void>>();
  auto hold = [&](std::string_view path) {
    held_file = std::make_shared<std::promise<void>>();
    service.http().add_fault("POST", std::string(path),
                             {.kind = test::Fault::Kind::Hold, .times = 1, .release = held_file->get_future().share()});
  };
  disks.write("Documents/while reloading.txt", "backed up across a reload");
  std::size_t jobs_before_reload = service.backup_jobs(*signed_up).size();
  std::size_t completions = service.http().count("POST", "/api/backup_job/file/complete");
  hold("/api/backup_job/file/complete");
  ASSERT_TRUE(click("Dashboard"));
  ASSERT_TRUE(click_testid("quick-backup-button"));
  ASSERT_TRUE(spin_until([&] { return service.http().count("POST", "/api/backup_job/file/complete") > completions; }));
  const int loads = window->page_loads();
  run_in_page(view(), "setTimeout(() => location.reload(), 0); return true;");
  ASSERT_TRUE(spin_until([&] { return window->page_loads() > loads; })) << "the page did not load again";
  ASSERT_TRUE(page_ready());
  ASSERT_TRUE(see("Your backup status at a glance")) << "a reload signed the session out";
  ASSERT_TRUE(
      poll("const p = all('[data-testid=backup-progress]').find(shown); return p && norm(p.innerText).includes("
           "'Uploading') ? 'ok' : (p ? norm(p.innerText) : 'no progress');"));
  ASSERT_TRUE(shot("reloaded-during-backup"));
  held_file->set_value();
  ASSERT_TRUE(
      poll("const p = all('[data-testid=backup-progress], [data-testid=backup-up-to-date]').find(shown);"
           " return p && norm(p.innerText).startsWith('Completed') ? 'ok' : (p ? norm(p.innerText) : 'no progress');",
           60s));
  ASSERT_TRUE(job_ended(jobs_before_reload));
  ++protected_files_count;
  ASSERT_TRUE(see(std::to_string(protected_files_count) + " files protected across 1 active configs"));
  ASSERT_TRUE(shot("backup-ended-after-reload"));

  // ---- Sign Out while a restore runs: the job ends at the service before the session ----
  auto restored_late = disks / "Restored while signing out";
  std::filesystem::create_directories(restored_late);
  std::size_t restores_before = service.restore_jobs(*signed_up).size();
  std::size_t restore_completions = service.http().count("POST", "/api/restore_job/file/complete");
  hold("/api/restore_job/file/complete");
  ASSERT_TRUE(click("Files"));
  ASSERT_TRUE(click_testid("config-choice"));
  ASSERT_TRUE(see(std::to_string(protected_files_count) + " files"));
  ASSERT_TRUE(click_testid("select-all-checkbox"));
  ASSERT_TRUE(restore_selected_to(restored_late, "", "restore-before-sign-out"));
  ASSERT_TRUE(
      spin_until([&] { return service.http().count("POST", "/api/restore_job/file/complete") > restore_completions; }));
  ASSERT_TRUE(shot("restore-running"));
  ASSERT_TRUE(click("Sign Out"));
  // The native side waits for the restore to end at the service, which waits for its file.
  spin_until([] { return false; }, 500ms);
  EXPECT_FALSE(app->state.services->user_api.connection().tokens()->empty()) << "the session went before its job";
  held_file->set_value();
  ASSERT_TRUE(see("Welcome Back"));
  auto restores = service.restore_jobs(*signed_up);
  ASSERT_EQ(restores.size(), restores_before + 1);
  EXPECT_EQ(restores.back().status, "failed");
  EXPECT_EQ(restores.back().error_message, "Internal error: " + std::string(kRestoreStopped));
  // The restore's files are in flight together: the one whose end was held finished.
  EXPECT_TRUE(std::ranges::any_of(restores.back().files, [](const auto& f) { return f.status == "completed"; }));
  ASSERT_TRUE(shot("signed-out-during-restore"));

  // ---- entries the scan skips: a name that is not UTF-8 and a dangling link ----
  ASSERT_TRUE(sign_in_again());
  ASSERT_TRUE(unlock_with_password());
  disks.write("Documents/caf\xE9 menu.txt", "a name written by another system");
  std::filesystem::create_symlink(disks / "Documents/moved away.txt", disks / "Documents/old shortcut");
  std::size_t jobs_before_skips = service.backup_jobs(*signed_up).size();
  ASSERT_TRUE(click_testid("quick-backup-button"));
  ASSERT_TRUE(
      poll("const p = all('[data-testid=backup-progress]').find(shown); return p && p.classList.contains('warning') && "
           "norm(p.innerText).startsWith('Completed with errors') ? 'ok' : (p ? norm(p.innerText) : 'no progress');",
           60s));
  ASSERT_TRUE(see("0 files backed up, 2 not backed up. The report lists each with its reason."));
  ASSERT_TRUE(spin_until([&] {
    auto all = service.backup_jobs(*signed_up);
    return all.size() > jobs_before_skips && all[jobs_before_skips].status == "completed_with_errors";
  })) << "the run was not recorded with errors";
  ASSERT_TRUE(shot("backup-with-skipped-entries"));
  ASSERT_TRUE(click("Files"));  // where "Backup" names the view only
  ASSERT_TRUE(click("Backup"));
  ASSERT_TRUE(click("Reports"));
  ASSERT_TRUE(
      poll("const r = all('[data-testid=backup-report-row]').find(shown); if (!r) return 'no report'; r.click(); "
           "return 'ok';"));
  auto skipped_row = [&](std::string_view name) { return report_row("job-file-row", name); };
  auto not_utf8 = skipped_row("caf⟨U+DCE9⟩ menu.txt");
  EXPECT_TRUE(reads(not_utf8, "Failed") && reads(not_utf8, "Name is not valid UTF-8; skipped")) << not_utf8;
  auto dangling = skipped_row("old shortcut");
  EXPECT_TRUE(reads(dangling, "Failed") && reads(dangling, "No such file or directory")) << dangling;
  run_in_page(view(), "document.querySelector('.file-table')?.scrollIntoView({block: 'center'}); return true;");
  ASSERT_TRUE(shot("report-of-skipped-entries"));
}

// The last 12 digits of a made-up UUID.
std::string id_digits(int n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%012d", n);
  return digits;
}

// Names that differ only where a careless drawing hides it, and the shared table's names,
// as files backed up and listed in the real window: WebKitGTK draws them as the tray does
// (both with the system's ICU), and each name of a group is a picture of its own, in the
// window and in the tray's menu.
TEST_F(UiWindowTest, NamesDrawInTheWindowAsInTheTrayAndNeverAlike) {
  std::ifstream in(std::filesystem::path(VAULTMERE_SOURCE_DIR) / "tests/fixtures/visible_names/cases.json");
  std::stringstream text;
  text << in.rdbuf();
  auto table = json::from_json_text<json::Value>(text.str());
  ASSERT_TRUE(table);
  std::vector<std::vector<std::string>> groups;
  for (const auto& g : table->find("groups")->as_array()) {
    groups.emplace_back();
    for (const auto& n : g.as_array()) groups.back().push_back(n.as_string());
  }
  std::set<std::string> names;
  for (const auto& c : table->find("cases")->as_array()) names.insert(c.find("name")->as_string());
  for (const auto& g : groups) names.insert(g.begin(), g.end());
  // A file name holds no "/" (nor NUL), and only a name of spaces is all tokens.
  std::erase_if(names, [](const std::string& n) { return n.find('/') != std::string::npos; });
  auto documents = disks / "Documents";
  for (const auto& name : names) disks.write("Documents/" + name, "x");
  ASSERT_TRUE(signed_in_with(documents));
  ASSERT_TRUE(click("Files"));
  ASSERT_TRUE(click_testid("config-choice"));
  // The list loads 50 files a page.
  if (names.size() > 50) {
    ASSERT_TRUE(click("Load More"));
  }
  ASSERT_TRUE(see(std::to_string(names.size()) + " files"));

  // Every row, the list scrolled through, as the page draws its name.
  auto listed = json::from_json_text<std::vector<std::string>>(run_in_page(view(), R"(
      const body = document.querySelector("[data-testid=file-body]");
      const seen = new Set();
      for (let top = 0; top <= body.scrollHeight; top += Math.max(body.clientHeight / 2, 36)) {
        body.scrollTop = top;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        document.querySelectorAll(".file-table-desktop .file-row .visible-name").forEach((e) => seen.add(e.innerText));
      }
      body.scrollTop = 0;
      return [...seen];)"));
  ASSERT_TRUE(listed);
  // The tray is given the same names as entries, as the page gives it configurations.
  std::string entries;
  int n = 0;
  for (const auto& name : names)
    entries += (entries.empty() ? "" : ", ") + std::string("{id: '00000000-0000-4000-8000-") + id_digits(++n) +
               "', name: " + quoted(std::string_view(name)) + "}";
  ASSERT_EQ(call("set_tray_configs", "{configs: [" + entries + "]}"), "ok");
  auto entries_of = [&] {
    std::vector<std::string> labels;
    for (const auto& item : tray->menu())
      if (item.id.starts_with("00000000-0000-4000-8000-")) labels.push_back(item.text);
    return labels;
  };
  ASSERT_TRUE(spin_until([&] { return entries_of().size() == names.size(); }));
  // The tray isolates a right-to-left name in U+2066 ... U+2069, the page in its own element.
  std::set<std::string> in_tray;
  for (std::string label : entries_of()) {
    if (label.starts_with("\u2066") && label.ends_with("\u2069")) label = label.substr(3, label.size() - 6);
    in_tray.insert(label);
  }
  std::set<std::string> on_page(listed->begin(), listed->end());
  std::vector<std::string> page_only, tray_only;
  std::ranges::set_difference(on_page, in_tray, std::back_inserter(page_only));
  std::ranges::set_difference(in_tray, on_page, std::back_inserter(tray_only));
  EXPECT_EQ(page_only, tray_only) << "drawn otherwise on the page (left) than in the tray (right)";
  EXPECT_EQ(in_tray.size(), names.size()) << "two names drew alike";
  ASSERT_TRUE(shot("hostile-names"));

  // Each group's rows, as the window draws them, are pictures of their own.
  auto picture = shots / "hostile-names-picture.png";
  auto error = std::make_shared<std::optional<std::string>>();
  for (const auto& group : groups) {
    SCOPED_TRACE(::testing::PrintToString(group));
    std::vector<std::string> drawn;
    for (const auto& name : group) drawn.push_back(visible_name(name));
    auto boxes = json::from_json_text<std::vector<std::vector<int>>>(
        run_in_page(view(), std::string(kPageHelpers) + "const wanted = " + json::to_json(drawn) + R"(;
        const found = wanted.map((w) => all(".file-table-desktop .file-row .visible-name").find((e) => e.innerText === w));
        if (found.some((e) => !e)) return [];
        found[0].scrollIntoView({block: "center"});
        found.forEach((e) => e.scrollIntoView({block: "nearest"}));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return found.map((e) => { const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round); });)"));
    ASSERT_TRUE(boxes && boxes->size() == group.size()) << "not every name of the group is on screen";
    error->reset();
    window->snapshot(picture.string(), [error](std::string e) { *error = std::move(e); });
    ASSERT_TRUE(spin_until([&] { return error->has_value(); }) && (*error)->empty());
    GdkPixbuf* whole = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    ASSERT_NE(whole, nullptr);
    std::set<std::string> pictures;
    for (const auto& b : *boxes) pictures.insert(test::pixels_of(whole, b[0], b[1], b[2], b[3]));
    g_object_unref(whole);
    EXPECT_EQ(pictures.size(), group.size()) << "the window draws names of the group alike";
    std::set<std::string> menu_pictures;
    for (const auto& label : drawn) menu_pictures.insert(test::menu_item_picture(label));
    EXPECT_EQ(menu_pictures.size(), group.size()) << "the tray's menu draws names of the group alike";
  }
  std::filesystem::remove(picture);
}

// The keys as the X server sends them to the window: a held Enter on every destroying
// confirmation makes or removes nothing (only a fresh press after Tab to it does), Tab and
// Shift+Tab (ISO_Left_Tab) go round in each dialog, the focus comes back to the opener after
// Esc, Done and Cancel, and each step of the restore dialog confirms with Enter.
TEST_F(UiWindowTest, KeysFromTheXServerNeverDestroyByRepeatAndStayInTheDialogs) {
  auto documents = disks / "Documents";
  disks.write("Documents/notes.txt", "plans");
  disks.write("Documents/list.txt", "milk");
  ASSERT_TRUE(signed_in_with(documents));
  GtkWidget* page = GTK_WIDGET(view());
  auto opener_focused = [&](std::string_view what) {
    return poll(
               "return document.activeElement === window.__opener ? 'ok' : 'focus on ' + "
               "describe(document.activeElement);",
               5s)
           << " (after " << what << ")";
  };
  auto button = [](std::string_view name) {
    return "innermost(all('button').filter((e) => named(e, " + quoted(name) + ")))[0]";
  };

  // ---- "Show Recovery Key": Enter held opens the warning on Cancel, and makes nothing ----
  ASSERT_TRUE(click("Settings"));
  ASSERT_TRUE(click("Security"));
  ASSERT_TRUE(see("Show Recovery Key"));
  // Enter held on `opener` brings the warning up with the focus on Cancel, and no new key.
  auto held_enter_asks_first = [&](std::string_view opener, std::string_view warning) {
    int before = recovery_stores();
    ASSERT_TRUE(hold_enter_on(button(opener)));
    ASSERT_TRUE(see(warning));
    EXPECT_EQ(focused(), "Cancel");
    EXPECT_EQ(recovery_stores(), before) << "a held Enter on " << opener << " made a new recovery key";
  };
  int stores = recovery_stores();
  held_enter_asks_first("Show Recovery Key",
                        "A recovery key can't be shown again. This makes a new recovery key, and the key you saved "
                        "before will stop working.");
  ASSERT_TRUE(shot("show-key-warning-after-held-enter"));
  std::vector<std::string> stops;
  ASSERT_TRUE(tab_cycles_inside("recovery-key-modal", 2, stops, true));
  EXPECT_EQ(stops, (std::vector<std::string>{"Make New Key", "Close"}));
  test::x_tap(page, GDK_KEY_Escape);
  ASSERT_TRUE(opener_focused("Esc"));
  EXPECT_EQ(recovery_stores(), stores);
  // A fresh Enter after Tab to "Make New Key" makes it; Done gives the focus back.
  test::x_tap(page, GDK_KEY_Return);
  ASSERT_TRUE(see("Make New Key"));
  EXPECT_EQ(focused(), "Cancel");
  test::x_tap(page, GDK_KEY_Tab);
  EXPECT_EQ(focused(), "Make New Key");
  test::x_tap(page, GDK_KEY_Return);
  ASSERT_TRUE(
      see("Write down or save this recovery key somewhere safe. You will need to confirm it in the next step."));
  EXPECT_EQ(recovery_stores(), stores + 1);
  auto key = json::from_json_text<std::string>(
      run_in_page(view(), "return document.querySelector('[data-testid=recovery-key-text]')?.innerText.trim() ?? '';"));
  ASSERT_TRUE(key && key->starts_with("TQRW-"));
  // The window's own Save dialog, left with Esc: the focus is back on the button.
  {
    test::DownloadFolderHome home;
    run_in_page(view(),
                "document.querySelectorAll('[data-testid=recovery-key-text]').forEach((e) => e.style.visibility = "
                "'hidden'); return true;");
    // Clicked with the pointer, which does not focus a button in every engine.
    ASSERT_TRUE(poll("const e = " + button("Download recovery key as text file") +
                     "; if (!e) return 'none'; window.__opener = e; return 'ok';"));
    auto download = middle_of("[aria-label='Download recovery key as text file']");
    ASSERT_TRUE(download);
    test::pointer_click(GTK_WIDGET(view()), download->first, download->second, 1);
    GtkWidget* save = nullptr;
    ASSERT_TRUE(spin_until([&] { return (save = test::file_chooser_on_screen()) != nullptr; })) << "no Save dialog";
    spin_until([] { return false; }, 300ms);
    ASSERT_TRUE(screen("save-dialog-over-the-key"));
    test::x_tap(GTK_WIDGET(save), GDK_KEY_Escape);
    ASSERT_TRUE(spin_until([] { return test::file_chooser_on_screen() == nullptr; })) << "Esc left the Save dialog";
    ASSERT_TRUE(opener_focused("Esc in the Save dialog"));
    EXPECT_TRUE(std::filesystem::is_empty(home.downloads));
  }
  ASSERT_TRUE(click("I understand that Vaultmere cannot recover this key for me."));
  ASSERT_TRUE(click("I've saved it — Continue"));
  ASSERT_TRUE(type("Recovery key", *key));
  ASSERT_TRUE(click("Verify & Save"));
  ASSERT_TRUE(see("Recovery key verified and saved"));
  EXPECT_EQ(focused(), "Done") << "the last step took no focus";
  test::x_tap(page, GDK_KEY_Return);
  ASSERT_TRUE(poll("return document.querySelector('[data-testid=recovery-key-modal]') ? 'open' : 'ok';"));
  EXPECT_EQ(focused(), "Show Recovery Key") << "after Done";

  // ---- rotation: the same ----
  held_enter_asks_first("Rotate Recovery Key",
                        "This will invalidate your current recovery key. You will need to save a new one. Your "
                        "existing backups will not be affected.");
  test::x_tap(page, GDK_KEY_Return);
  ASSERT_TRUE(opener_focused("Cancel"));

  // ---- the password dialog: the eye buttons are stops; Cancel and Esc give the focus back ----
  ASSERT_TRUE(enter_on(button("Change Password")));
  ASSERT_TRUE(see("Change Encryption Password"));
  ASSERT_TRUE(tab_cycles_inside("change-password-modal", 6, stops, true));
  EXPECT_EQ(std::ranges::count(stops, "Toggle password visibility"), 2) << ::testing::PrintToString(stops);
  ASSERT_TRUE(shot("password-dialog-x-keys"));
  test::x_tap(page, GDK_KEY_Escape);
  ASSERT_TRUE(opener_focused("Esc"));
  ASSERT_TRUE(enter_on(button("Change Password")));
  ASSERT_TRUE(see("Change Encryption Password"));
  for (int presses = 0; focused() != "Cancel" && presses < 10; ++presses) test::x_tap(page, GDK_KEY_Tab, true);
  test::x_tap(page, GDK_KEY_Return);
  ASSERT_TRUE(opener_focused("Cancel"));

  // ---- the restore dialog: Enter held from the first step starts nothing; a fresh one does ----
  auto restored = disks / "Restored";
  std::filesystem::create_directories(restored);
  ASSERT_TRUE(click("Files"));
  ASSERT_TRUE(click_testid("config-choice"));
  ASSERT_TRUE(see("2 files"));
  ASSERT_TRUE(click_testid("select-all-checkbox"));
  ASSERT_TRUE(enter_on("all('[data-testid=bulk-restore-button]').find(shown)"));
  ASSERT_TRUE(see("Restore Files"));
  EXPECT_EQ(focused(), "Original location");
  ASSERT_TRUE(tab_cycles_inside("restore-modal", 4, stops, true));
  ASSERT_TRUE(click("Custom path"));
  ASSERT_TRUE(choose_folder("Browse", restored, "Custom restore path"));
  ASSERT_TRUE(click("Skip existing"));
  ASSERT_TRUE(shot("restore-dialog-skip-existing"));
  ASSERT_TRUE(hold_enter_on("all('input[name=overwrite]').find((e) => e.checked)"));
  ASSERT_TRUE(see("Confirm Restore"));
  EXPECT_EQ(focused(), "Confirm & Restore");
  EXPECT_TRUE(service.restore_jobs(user).empty()) << "a held Enter started the restore";
  ASSERT_TRUE(shot("restore-confirm-after-held-enter"));
  test::x_tap(page, GDK_KEY_Return);
  ASSERT_TRUE(see("Restore completed — 2 files"));
  EXPECT_EQ(service.restore_jobs(user).size(), 1u);
  EXPECT_EQ(test::read_file(restored / "notes.txt"), "plans");
}

}  // namespace
}  // namespace vm::desktop
