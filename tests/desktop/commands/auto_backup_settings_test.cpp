/*
 * Checks how the automatic backup settings are read from and written to auto-backup.json in the
 * data directory. The reading test prepares a file, starts a new shell over it, and compares both
 * the loader and the window's command with the expected record. The saving tests use the fixture's
 * shell and compare the file's exact text, then make one store operation fail to see the error and
 * what stays on disk.
 */
#include "commands/auto_backup_settings.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace vm::desktop {
namespace {

class AutoBackupSettingsTest : public test::HeadlessAppTest {};

TEST_F(AutoBackupSettingsTest, ReadsOnlyAWholeRecord) {
  struct Case {
    std::optional<std::string> file;  // the whole file; none: no file
    std::optional<api::AutoBackupSettings> read;
  };
  // Both fields must read, so a missing, negative, fractional or quoted interval voids the whole
  // record, while an unknown field such as note is ignored. An array is read by position:
  // [true,15] gives enabled with 15 minutes, and a third element voids it.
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
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.file) test::write_file(dir / "auto-backup.json", *c.file);
    // The file must be in place before set_up, and each case has its own folder and shell, so
    // nothing read for one case can answer another.
    HeadlessShell fresh({.data_dir = dir.path()});
    ASSERT_TRUE(fresh.set_up());
    // Capturing starts after set_up, so the check below covers the two reads alone: even a file
    // that is not JSON leaves no log record.
    log::ScopedCapture capture;
    EXPECT_EQ(load_auto_backup_settings(fresh.shell()), c.read) << c.file.value_or("(no file)");
    // The window's reply: the record, or the whole default.
    EXPECT_EQ(fresh.invoke("get_auto_backup_settings").json, json::to_json(c.read.value_or(api::AutoBackupSettings{})));
    EXPECT_TRUE(capture.sink().records().empty());
  }
}

TEST_F(AutoBackupSettingsTest, SavesTheRecordUnderSettingsAndReadsItBack) {
  ASSERT_TRUE(save_auto_backup_settings(app().shell, {true, 0}));
  EXPECT_EQ(test::read_file(data_dir / "auto-backup.json"), R"({"settings":{"enabled":true,"interval_minutes":0}})");
  EXPECT_EQ(load_auto_backup_settings(app().shell), (api::AutoBackupSettings{true, 0}));
  ASSERT_TRUE(save_auto_backup_settings(app().shell, {false, 60}));
  EXPECT_EQ(test::read_file(data_dir / "auto-backup.json"), R"({"settings":{"enabled":false,"interval_minutes":60}})");
}

TEST_F(AutoBackupSettingsTest, SaveFailuresNameTheStepAndKeepTheFile) {
  ASSERT_TRUE(save_auto_backup_settings(app().shell, {true, 15}));
  // Arms one failure for the next save, after a good save has put 15 minutes on disk. The refused
  // 30 must not show in the file afterwards.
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
