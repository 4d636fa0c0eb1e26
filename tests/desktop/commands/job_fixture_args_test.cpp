// The window's fixtures of the argument objects that are no record of their own (each key a
// named argument of the command): every one the page sends must reach the command, and
// every one marked as refused must be refused by the argument reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "api_types/json/value.h"
#include "commands/commands.h"
#include "support/desktop/job_fixture.h"

namespace vm::test {
namespace {

const std::map<std::string, std::string>& command_of_record() {
  static const std::map<std::string, std::string> table = {
      {"UpdateBackupExclusionsArgs", "update_backup_exclusions"},
      {"ListFilesArgs", "list_backed_up_files"},
      {"MoveAllVersionsToBinArgs", "move_all_versions_to_bin"},
      {"OpenRestoredFileArgs", "open_restored_file"},
  };
  return table;
}

class JobFixtureArgsTest : public JobCommandsTest {};

TEST_F(JobFixtureArgsTest, TheWindowsArgumentObjectsReachTheCommands) {
  ready();
  bool read_the_exclusion_arguments = false;
  const auto dir = std::filesystem::path(VAULTMERE_SOURCE_DIR) / "tests/fixtures/ui_records";
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    if (file.path().extension() != ".json") continue;
    std::ifstream in(file.path());
    std::stringstream text;
    text << in.rdbuf();
    auto doc = json::from_json_text<json::Value>(text.str());
    ASSERT_TRUE(doc) << file.path();
    for (const auto& rec : doc->find("records")->as_array()) {
      auto command = command_of_record().find(rec.find("record")->as_string());
      if (command == command_of_record().end()) continue;
      for (const char* kind : {"arguments", "native_refuses"}) {
        const json::Value* list = rec.find(kind);
        if (!list) continue;
        for (const auto& c : list->as_array()) {
          SCOPED_TRACE(command->second + " / " + c.find("name")->as_string());
          auto out = shell->invoke(command->second, json::to_json(*c.find("json")));
          // The fixtures' ids name nothing here: what matters is whether the reader let
          // the call through to the command.
          if (std::string(kind) == "arguments")
            EXPECT_FALSE(out.rejection_text()) << out.json;
          else
            EXPECT_TRUE(out.rejection_text()) << out.json;
          if (command->second == "update_backup_exclusions") read_the_exclusion_arguments = true;
        }
      }
    }
  }
  EXPECT_TRUE(read_the_exclusion_arguments) << "the fixtures of the exclusion editor are missing";
}

// The program's table serves every command of configurations, jobs, restores and files
// under the name the window calls.
TEST(JobCommandNames, EveryCommandOfTheGroupIsServed) {
  const auto table = desktop::build_command_table();
  for (const char* name : {"create_backup_config",
                           "list_backup_configs",
                           "list_all_backup_configs",
                           "rename_backup_config",
                           "toggle_backup_config",
                           "update_cleanup_type",
                           "update_backup_exclusions",
                           "preview_backup_exclusions",
                           "start_backup_command",
                           "list_backup_jobs",
                           "get_backup_job_detail",
                           "get_latest_backup_job",
                           "get_resumable_job_for_config",
                           "abandon_stale_backup_jobs",
                           "get_dashboard_stats",
                           "list_backed_up_files",
                           "start_restore_command",
                           "list_restore_jobs",
                           "get_restore_job_detail",
                           "get_latest_restore_job",
                           "list_bin_versions",
                           "move_version_to_bin",
                           "move_all_versions_to_bin",
                           "restore_version_from_bin",
                           "pick_directory",
                           "resolve_standard_dir",
                           "open_file",
                           "open_path_in_explorer",
                           "open_restored_file"})
    EXPECT_TRUE(table.find(name)) << name;
}

}  // namespace
}  // namespace vm::test
