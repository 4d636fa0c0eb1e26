// Start at login through the XDG autostart entry, read back and started by GIO as a session
// does: the entry starts exactly the program, with no arguments, whatever its path holds.
#include "shell/xdg_start_at_login.h"

#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"
#include "support/processes/recording_script.h"
#include "support/processes/scoped_env.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

// Gives back the one reference that the constructor function returned; taking a gpointer, it fits
// any GObject.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using AppInfo = std::unique_ptr<GDesktopAppInfo, GObjectUnref>;

// Null when GIO cannot load the file or does not accept it as an entry, so callers check before
// use.
AppInfo read_entry(const fs::path& entry) { return AppInfo(g_desktop_app_info_new_from_filename(entry.c_str())); }

TEST(XdgStartAtLogin, TheEntryStartsTheProgramWithNoArgumentsWhateverItsPathHolds) {
  // Each name holds characters that the entry format, its quoting or a shell would treat
  // specially: spaces, quotes, dollar signs, backslashes, backticks, separators and a tab.
  std::vector<std::string> names = {
      "vaultmere",
      "Vault Mere",
      "it's \"quoted\"",
      "cost $HOME and ${X}",
      "back\\slash\\\\two",
      "tick `id`",
      "semi;colon&amp|pipe<>~#*?()",
      "tab\there",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    fs::path program = dir / ("bin dir/" + name);
    fs::path out = dir / "ran";
    // The script has to be in place before GIO reads the entry, because GIO turns down an entry
    // whose program it cannot find.
    test::write_recording_script(program, out);
    XdgStartAtLogin autostart(dir / "autostart", program);
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), true);

    fs::path entry = dir / "autostart/com.vaultmere.app.desktop";
    auto info = read_entry(entry);
    ASSERT_TRUE(info) << test::read_file(entry);
    EXPECT_FALSE(g_desktop_app_info_get_is_hidden(info.get()));
    GError* error = nullptr;
    // No files are passed, so an argument could only come from the Exec line itself.
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error))
        << (error ? error->message : "") << "\n"
        << test::read_file(entry);
    // The launch returns without waiting for the program, so the result is awaited through the
    // file it writes.
    auto ran = test::wait_for_file(out);
    ASSERT_TRUE(ran) << test::read_file(entry);
    // First the argument count, then the path the script was started by, which must be the
    // original name character for character.
    EXPECT_EQ(*ran, "0\n" + program.string() + "\n");
  }
}

TEST(XdgStartAtLogin, ExecQuotesThePathWholeAndEscapesItTwice) {
  struct Case {
    std::string program, exec;
  };
  // Two layers apply in turn. Inside the quotes a backslash goes before a quote, backtick, dollar
  // sign or backslash; then the entry's string format doubles every backslash. So $5 becomes \$5
  // and then \\$5, and a single backslash ends up as four. A percent sign is doubled because it
  // would start a field code, and a tab is written as \t.
  std::vector<Case> cases = {
      {"/opt/vaultmere", R"("/opt/vaultmere")"}, {"/opt/Vault Mere", R"("/opt/Vault Mere")"},
      {R"(/a"b`c)", R"("/a\\"b\\`c")"},          {"/cost $5", R"("/cost \\$5")"},
      {R"(/back\slash)", R"("/back\\\\slash")"}, {"/100% sure", R"("/100%% sure")"},
      {"/tab\there", R"("/tab\there")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_entry_exec(c.program), c.exec) << c.program;
}

TEST(XdgStartAtLogin, APathThatEntryReadersWouldDropIsRefused) {
  test::TempDir dir;
  // A percent sign in a folder name, and a byte that is not valid UTF-8. desktop_entry_exec can
  // write the percent sign, so the refusal is made in enable().
  for (std::string program : {"/opt/100% sure/vaultmere", "/opt/\xff/vaultmere"}) {
    XdgStartAtLogin autostart(dir / "autostart", program);
    EXPECT_FALSE(autostart.enable()) << program;
    EXPECT_EQ(autostart.is_enabled(), false);
  }
}

TEST(XdgStartAtLogin, OffIsNoEntryAHiddenOneOrOneSwitchedOff) {
  struct Case {
    std::optional<std::string> entry;  // none: no file
    bool on;
  };
  // Exec names a program that exists, or GIO would not load the entry. It is not the program given
  // to XdgStartAtLogin below, so is_enabled() goes by the switches and not by the path.
  const std::string base = "[Desktop Entry]\nType=Application\nName=Vaultmere\nExec=/bin/sh\n";
  std::vector<Case> cases = {
      {std::nullopt, false},
      {base, true},
      {base + "Hidden=true\n", false},
      {base + "Hidden=false\n", true},
      {base + "X-GNOME-Autostart-enabled=false\n", false},
      {base + "X-GNOME-Autostart-enabled=true\n", true},
      // Keys of another group do not count.
      {base + "[Desktop Action x]\nHidden=true\n", true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // Without an entry not even the folder is created, and is_enabled() must still answer false.
    if (c.entry) test::write_file(dir / "autostart/com.vaultmere.app.desktop", *c.entry);
    XdgStartAtLogin autostart(dir / "autostart", "/opt/vaultmere");
    EXPECT_EQ(autostart.is_enabled(), c.on) << c.entry.value_or("(none)");
    if (!c.entry) continue;
    // GIO reads the same.
    auto info = read_entry(dir / "autostart/com.vaultmere.app.desktop");
    ASSERT_TRUE(info);
    // The key is looked for first because GIO's boolean getter also returns false for a missing
    // key, which would make the plain entry look switched off.
    bool gio_on = !g_desktop_app_info_get_is_hidden(info.get()) &&
                  !(g_desktop_app_info_has_key(info.get(), "X-GNOME-Autostart-enabled") &&
                    !g_desktop_app_info_get_boolean(info.get(), "X-GNOME-Autostart-enabled"));
    EXPECT_EQ(gio_on, c.on) << *c.entry;
  }
}

TEST(XdgStartAtLogin, SwitchingOffRemovesTheEntryAndSwitchingOnReplacesAHiddenOne) {
  test::TempDir dir;
  XdgStartAtLogin autostart(dir / "autostart", "/opt/vaultmere");
  // The folder does not exist yet either, and switching off still succeeds.
  EXPECT_TRUE(autostart.disable());  // nothing to remove
  test::write_file(dir / "autostart/com.vaultmere.app.desktop", "[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  // The file matches a newly made entry exactly, so nothing of the hidden one was merged in.
  EXPECT_EQ(test::read_file(dir / "autostart/com.vaultmere.app.desktop"), autostart_entry("/opt/vaultmere"));
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(dir / "autostart/com.vaultmere.app.desktop"));
  EXPECT_EQ(autostart.is_enabled(), false);
  // Only the entry was ever in the folder: no temporary file stayed.
  EXPECT_TRUE(fs::is_empty(dir / "autostart"));
}

TEST(XdgStartAtLogin, TheUsersAutostartFolderIgnoresARelativeConfigHome) {
  test::TempDir dir;
  // HOME points into the temporary folder, so the fallback cases never touch the real user's
  // autostart folder.
  test::ScopedEnv home("HOME", (dir / "home").string());
  struct Case {
    std::optional<std::string> config_home;
    fs::path folder;
  };
  std::vector<Case> cases = {
      {(dir / "config").string(), dir / "config/autostart"},
      {std::nullopt, dir / "home/.config/autostart"},
      {"relative/config", dir / "home/.config/autostart"},
      {"", dir / "home/.config/autostart"},
  };
  for (const auto& c : cases) {
    // Set before the object is built and kept until the round ends, so enable(), is_enabled() and
    // disable() all see the same setting.
    test::ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    XdgStartAtLogin autostart;
    ASSERT_TRUE(autostart.enable()) << c.folder;
    EXPECT_TRUE(fs::exists(c.folder / "com.vaultmere.app.desktop")) << c.folder;
    EXPECT_EQ(autostart.is_enabled(), true);
    // Three of the cases lead to the same folder; an entry left behind would let the next one pass
    // without writing anything.
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(fs::exists(c.folder / "com.vaultmere.app.desktop"));
  }
}

// enable() as another user, so that a folder without write permission refuses it even when
// the tests run as root. Input lines: the autostart folder, the program.
int enable_child(const std::string& input) {
  std::istringstream lines(input);
  std::string folder, program;
  std::getline(lines, folder);
  std::getline(lines, program);
  // The group is changed first, because a process that has given up root may no longer change it.
  // If either call fails, exit code 3 makes the parent's check fail instead of testing with root's
  // rights.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
  auto on = XdgStartAtLogin(folder, program).enable();
  std::printf("%s\n", on ? "on" : on.error().c_str());
  return 0;
}
// The parent passes both lines as one string, which arrives as the input of enable_child.
const test::ChildRole kEnableChild("enable-start-at-login", enable_child);

TEST(XdgStartAtLogin, AFolderThatTakesNoFileGivesAnErrorAndNoEntry) {
  test::TempDir dir;
  // The outer folder is opened so that the other user can reach the inner one; only the inner one,
  // 0555, refuses new files.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::create_directories(dir / "autostart");
  fs::permissions(dir / "autostart", fs::perms(0555));
  auto child = test::ChildProcess::start("enable-start-at-login", (dir / "autostart").string() + "\n/opt/vaultmere\n");
  auto line = child.read_line();
  ASSERT_EQ(child.wait(), 0);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("cannot create a temporary file in " + (dir / "autostart").string())) << *line;
  EXPECT_TRUE(fs::is_empty(dir / "autostart"));
  // A file where the folder should be.
  test::write_file(dir / "blocked", "");
  // A regular file cannot hold a folder, whatever the user's rights, so this case needs no child
  // process.
  auto blocked = XdgStartAtLogin(dir / "blocked/autostart", "/opt/vaultmere").enable();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("cannot create " + (dir / "blocked/autostart").string())) << blocked.error();
}

}  // namespace
}  // namespace vm::desktop
