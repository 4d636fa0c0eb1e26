/*
 * Checks how the auto-backup settings are kept in auto-backup.json: what counts as a valid record,
 * what becomes of a store that cannot be read, and what a failed save leaves behind. The settings
 * functions are called directly, and the window's command is invoked beside them to show that it
 * replies with the default where the loader finds no record. The tests with tables of files give
 * each case its own folder and shell, because a read can move the file aside. The others use the
 * fixture's app and compare the exact text on disk.
 */
#include "commands/jobs/auto_backup_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "log/log.h"
#include "support/desktop/headless_app.h"
#include "support/files/temp_dir.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

class AutoBackupSettingsTest : public test::HeadlessAppTest {};

TEST_F(AutoBackupSettingsTest, ReadsOnlyAWholeRecord) {
  struct Case {
    std::optional<std::string> file;  // the whole file; none: no file
    std::optional<api::AutoBackupSettings> read;
    bool damaged = false;  // moved aside, with a Warn
  };
  // A record may be an object or an array in field order, so [true,15] reads as enabled with 15
  // minutes. An unknown field in the object is ignored, but a third element in the array voids the
  // record. The interval is an unsigned 64-bit number: 18446744073709551615, its largest value,
  // passes, while -5, 1.5 and "60" do not.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {R"({})", std::nullopt},
      {R"({"settings":{"enabled":true}})", std::nullopt},
      {R"({"settings":{"enabled":true,"interval_minutes":30,"note":"x"}})", api::AutoBackupSettings{true, 30}},
      {R"({"settings":{"enabled":true,"interval_minutes":-5}})", std::nullopt},
      {R"({"settings":{"enabled":true,"interval_minutes":1.5}})", std::nullopt},
      {R"({"settings":{"enabled":true,"interval_minutes":"60"}})", std::nullopt},
      {R"({"settings":[true,15]})", api::AutoBackupSettings{true, 15}},
      {R"({"settings":[true,15,1]})", std::nullopt},
      {R"({"settings":{"enabled":false,"interval_minutes":18446744073709551615}})",
       api::AutoBackupSettings{false, 18446744073709551615ull}},
      {R"({"settings":null})", std::nullopt},
      {R"(not json)", std::nullopt, true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // Written before the shell is set up, so the file is there from the start, as after a restart
    // of the program.
    if (c.file) test::write_file(dir / "auto-backup.json", *c.file);
    HeadlessShell fresh({.data_dir = dir.path()});
    ASSERT_TRUE(fresh.set_up());
    log::ScopedCapture capture;
    EXPECT_EQ(load_auto_backup_settings(fresh.shell()), c.read) << c.file.value_or("(no file)");
    // The window's reply: the record, or the whole default.
    EXPECT_EQ(fresh.invoke("get_auto_backup_settings").json, json::to_json(c.read.value_or(api::AutoBackupSettings{})));
    // The settings have been read twice by now, yet a damaged file gives one record, so the damage
    // is reported once. Valid JSON without a usable record gives none and stays where it is.
    EXPECT_EQ(capture.sink().records().size(), c.damaged ? 1u : 0u);
    EXPECT_EQ(fs::exists(dir / "auto-backup.json.damaged"), c.damaged);
  }
}

// A store that cannot be read no longer blocks the switch: it is moved aside and the save
// writes a new one. An entry that is no file at all is refused, at once, with its reason.
TEST_F(AutoBackupSettingsTest, AnUnreadableStoreGivesWayToTheNextSave) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool saves;
  };
  // The folder is not empty, so it cannot be dealt with as an empty one. Opening a pipe can block
  // until another process opens the other end, so the refusal must come without waiting for that.
  // The link points at a file that does not exist, so a save that followed it would create
  // elsewhere.json.
  const std::vector<Case> cases = {
      {"an array", [](const fs::path& p) { test::write_file(p, "[1,2]"); }, true},
      {"nothing", [](const fs::path& p) { test::write_file(p, ""); }, true},
      {"garbage", [](const fs::path& p) { test::write_file(p, "\x01\xffgarbage"); }, true},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, true},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "elsewhere.json", p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    HeadlessShell fresh({.data_dir = dir.path()});
    ASSERT_TRUE(fresh.set_up());
    const fs::path store = dir / "auto-backup.json";
    // Made after the set-up, so here the store goes bad under a shell that is already running.
    c.make(store);
    log::ScopedCapture capture;
    EXPECT_EQ(fresh.invoke("get_auto_backup_settings").json, json::to_json(api::AutoBackupSettings{}));
    auto saved = save_auto_backup_settings(fresh.shell(), {false, 60});
    if (c.saves) {
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(test::read_file(store), R"({"settings":{"enabled":false,"interval_minutes":60}})");
      EXPECT_TRUE(fs::exists(dir / "auto-backup.json.damaged"));
      EXPECT_TRUE(capture.contains("[WARN] Settings store could not be read and was moved aside"));
    } else {
      ASSERT_FALSE(saved);
      // Compares the start alone, because the reason that follows the path differs between the
      // pipe and the link.
      EXPECT_TRUE(
          saved.error().message().starts_with("Failed to open auto-backup store: cannot open " + store.string()))
          << saved.error().message();
      EXPECT_FALSE(fs::exists(dir / "elsewhere.json")) << "the save went through the link";
      // symlink_status looks at the entry itself and not at the link's target, so this shows that
      // the save has not replaced the pipe or the link with a file of its own.
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(store)));
    }
  }
}

TEST_F(AutoBackupSettingsTest, SavesTheRecordUnderSettingsAndReadsItBack) {
  ASSERT_TRUE(save_auto_backup_settings(app().shell, {true, 0}));
  EXPECT_EQ(test::read_file(data_dir / "auto-backup.json"), R"({"settings":{"enabled":true,"interval_minutes":0}})");
  // The extra parentheses are needed: the preprocessor would take the comma inside the braces for
  // one between macro arguments.
  EXPECT_EQ(load_auto_backup_settings(app().shell), (api::AutoBackupSettings{true, 0}));
  ASSERT_TRUE(save_auto_backup_settings(app().shell, {false, 60}));
  EXPECT_EQ(test::read_file(data_dir / "auto-backup.json"), R"({"settings":{"enabled":false,"interval_minutes":60}})");
}

TEST_F(AutoBackupSettingsTest, SaveFailuresNameTheStepAndKeepTheFile) {
  ASSERT_TRUE(save_auto_backup_settings(app().shell, {true, 15}));
  // Fails the next save alone. The 15 minutes written before are what the file must still hold
  // afterwards, and not the 30 of the failed call.
  shell->stores().save_failures("auto-backup.json").fail_next("disk full");
  log::ScopedCapture capture;
  auto saved = save_auto_backup_settings(app().shell, {true, 30});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), CommandError::internal("Failed to save auto-backup store: disk full"));
  EXPECT_TRUE(capture.contains("[desktop_lib::error][ERROR] Command failed"));
  EXPECT_EQ(test::read_file(data_dir / "auto-backup.json"), R"({"settings":{"enabled":true,"interval_minutes":15}})");

  shell->stores().open_failures("auto-backup.json").fail_next("locked");
  EXPECT_EQ(save_auto_backup_settings(app().shell, {true, 30}).error(),
            CommandError::internal("Failed to open auto-backup store: locked"));
}

}  // namespace
}  // namespace vm::desktop
