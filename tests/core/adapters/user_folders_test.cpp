/*
 * Resolves user folders against a temporary home and configuration folder, set through HOME and
 * XDG_CONFIG_HOME for the length of the test. Entries in user-dirs.dirs win, and a folder without
 * a usable entry falls back to its English name in the home folder.
 */
#include "adapters/user_folders.h"

#include <gtest/gtest.h>

#include "support/files/temp_dir.h"
#include "support/processes/scoped_env.h"

namespace vm {
namespace {

TEST(UserFolders, ReadsUserDirsElseNamesFoldersInHome) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", (dir / "home").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  test::write_file(dir / "config/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\n"
                   "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                   "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"
                   "XDG_PICTURES_DIR=\"relative/pictures\"\n"
                   "XDG_DOCUMENTS_DIR=\"$HOME\"\n");
  struct Case {
    UserFolder which;
    std::filesystem::path path;
  };
  std::vector<Case> cases = {
      {UserFolder::Home, dir / "home"},
      {UserFolder::Desktop, dir / "home/Schreibtisch"},
      {UserFolder::Downloads, "/srv/downloads"},
      {UserFolder::Pictures, dir / "home/Pictures"},  // a relative entry is not taken
      {UserFolder::Documents, dir / "home"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_folder(c.which), c.path) << c.path;

  // No user-dirs.dirs exists there, so Desktop drops from Schreibtisch to the default name. The
  // configuration folder itself is returned even though it does not exist.
  config.set((dir / "nowhere").string());
  EXPECT_EQ(user_folder(UserFolder::Desktop), dir / "home/Desktop");
  EXPECT_EQ(user_config_folder(), dir / "nowhere");
  config.set("relative");  // ignored: ~/.config instead
  // Written only now, since Downloads resolving to Dl proves that the fallback folder's file is
  // read.
  test::write_file(dir / "home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  EXPECT_EQ(user_folder(UserFolder::Downloads), dir / "home/Dl");
  EXPECT_EQ(user_config_folder(), dir / "home/.config");
}

}  // namespace
}  // namespace vm
