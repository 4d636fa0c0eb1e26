// Where restored files go: relative paths that cannot leave the chosen place, the local and
// storage targets, keep-both names and the destination fields of the job record.
#include "applications/restore/restore_destination.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using api::OverwriteBehavior;
using api::RestoreDestination;

const Uuid kUser = *Uuid::parse("0190f0c2-7a3b-7c4d-8e5f-0123456789ab");

std::string outcome(const StorageResult<std::string>& r) { return r ? *r : "error: " + r.error().to_string(); }

RestoreDestination custom(std::string folder) { return {RestoreDestination::Kind::CustomPath, std::move(folder), {}}; }

TEST(RestoreDestination, RelativePathsStayUnderTheChosenPlace) {
  struct Case {
    std::string file_path, source, local, storage;
  };
  const std::string kRelative = "error: Validation error: restore destination path must be relative";
  auto unsafe = [](std::string segment) { return "error: Validation error: unsafe restore destination path segment: " + segment; };
  const Case cases[] = {
      {"/data/sub/a.txt", "/data", "sub/a.txt", "sub/a.txt"},
      {"/data/sub/a.txt", "/data/", "sub/a.txt", "sub/a.txt"},
      {"/data2/x.txt", "/data", "data2/x.txt", "data2/x.txt"},  // a prefix of a segment is no prefix
      {"/elsewhere/b", "/data", "elsewhere/b", "elsewhere/b"},
      {"/data", "/data", kRelative, kRelative},
      {"/data///", "/data", kRelative, kRelative},
      {"/data/a//b", "/data", unsafe(""), unsafe("")},
      {"/data/a/", "/data", unsafe(""), unsafe("")},
      {"/data/../etc/passwd", "/data", unsafe(".."), unsafe("..")},
      {"/data/./a", "/data", unsafe("."), unsafe(".")},
      {std::string("/data/a\0b", 9), "/data", unsafe(std::string("a\0b", 3)), unsafe(std::string("a\0b", 3))},
      {"C:\\Data\\sub\\a.txt", "C:\\Data", "C:\\Data\\sub\\a.txt", "sub/a.txt"},
      {"/data/..\\..\\x", "/data", "..\\..\\x", unsafe("..")},
      {"/data/Résumé 2024/ä ö.txt", "/data", "Résumé 2024/ä ö.txt", "Résumé 2024/ä ö.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_path);
    EXPECT_EQ(outcome(restore_relative_path(c.file_path, c.source, false)), c.local);
    EXPECT_EQ(outcome(restore_relative_path(c.file_path, c.source, true)), c.storage);
  }
  EXPECT_EQ(outcome(check_restore_relative_path(kUser, "C:\\Data\\sub\\a.txt", "C:\\Data")),
            "vaultmere-restored/" + kUser.to_string() + "/sub/a.txt");
}

TEST(RestoreDestination, LocalTargetsJoinTheBaseOrKeepTheRecordedPath) {
  test::TempDir dir;
  auto target = [&](std::string_view file, RestoreDestination destination) {
    auto r = keep_both_name(dir.path(), file, "/src", destination, OverwriteBehavior::Overwrite);
    return r ? r->string() : "error: " + r.error().to_string();
  };
  EXPECT_EQ(target("/src/a/b.txt", custom(dir.path().string())), (dir.path() / "a/b.txt").string());
  EXPECT_EQ(target("/src/a/b.txt", {RestoreDestination::Kind::OriginalPath, {}, {}}), "/src/a/b.txt");
  EXPECT_EQ(target("relative/b.txt", {RestoreDestination::Kind::OriginalPath, {}, {}}),
            "error: Validation error: restore destination path must be absolute: relative/b.txt");
  EXPECT_EQ(target("/src/../etc/x", {RestoreDestination::Kind::OriginalPath, {}, {}}),
            "error: Validation error: unsafe restore destination path segment: ..");
  EXPECT_EQ(target("/src/../x", custom(dir.path().string())),
            "error: Validation error: unsafe restore destination path segment: ..");
}

TEST(RestoreDestination, KeepBothTakesTheFirstFreeNumberedName) {
  test::TempDir dir;
  for (auto name : {"report.pdf", "report (1).pdf", "report (2).pdf", ".profile", "archive.tar.gz", "noext"})
    dir.write(std::string("out/") + name, "x");
  fs::create_directory(dir / "out/folder");
  fs::create_symlink(dir / "nowhere", dir / "out/dangling");
  struct Case {
    std::string file, expected;
  };
  const Case cases[] = {
      {"/src/report.pdf", "report (3).pdf"}, {"/src/.profile", ".profile (1)"},
      {"/src/archive.tar.gz", "archive.tar (1).gz"}, {"/src/noext", "noext (1)"},
      {"/src/folder", "folder (1)"},           {"/src/dangling", "dangling (1)"},
      {"/src/free.txt", "free.txt"},
  };
  for (const auto& c : cases) {
    auto r = keep_both_name(dir / "out", c.file, "/src", custom((dir / "out").string()), OverwriteBehavior::KeepBoth);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, dir / "out" / c.expected) << c.file;
  }
  auto overwrite = keep_both_name(dir / "out", "/src/report.pdf", "/src", custom((dir / "out").string()),
                                  OverwriteBehavior::Overwrite);
  EXPECT_EQ(*overwrite, dir / "out/report.pdf");
}

TEST(RestoreDestination, RemoteKeepBothNamesNumberTheLastSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"vaultmere-restored/u/sub/report.pdf", "vaultmere-restored/u/sub/report (7).pdf"},
      {"vaultmere-restored/u/.profile", "vaultmere-restored/u/ (7).profile"},
      {"vaultmere-restored/u/archive.tar.gz", "vaultmere-restored/u/archive.tar (7).gz"},
      {"vaultmere-restored/u/v1.2/noext", "vaultmere-restored/u/v1.2/noext (7)"},
      {"bare.txt", "bare (7).txt"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(keep_both_remote_key(key, 7), expected);
}

TEST(RestoreDestination, JobRecordFieldsNameTheDestination) {
  auto storage = *Uuid::parse("00000000-0000-0000-0000-0000000000b2");
  struct Case {
    RestoreDestination destination;
    std::string type;
    std::optional<Uuid> storage_id;
    std::optional<std::string> prefix;
  };
  const Case cases[] = {
      {{RestoreDestination::Kind::OriginalPath, {}, {}}, "original_path", std::nullopt, std::nullopt},
      {{RestoreDestination::Kind::DownloadFolder, {}, {}}, "download_folder", std::nullopt, std::nullopt},
      {custom("/home/me/Restored"), "custom_path", std::nullopt, "/home/me/Restored"},
      {{RestoreDestination::Kind::RemoteStorage, {}, storage}, "configured_storage", storage,
       "vaultmere-restored/" + kUser.to_string()},
  };
  for (const auto& c : cases) {
    auto fields = restore_destination_type(c.destination, kUser);
    EXPECT_EQ(fields.destination_type, c.type);
    EXPECT_EQ(fields.destination_storage_id, c.storage_id);
    EXPECT_EQ(fields.destination_prefix, c.prefix);
  }
}

TEST(RestoreDestination, DownloadFolderFollowsTheUserDirectoriesThenTheHomeFolder) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string()), config_env("XDG_CONFIG_HOME", std::nullopt);
  RestoreDestination downloads{RestoreDestination::Kind::DownloadFolder, {}, {}};
  EXPECT_EQ(restore_default_folder(downloads), home / "Downloads");
  home.write(".config/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n");
  EXPECT_EQ(restore_default_folder(downloads), home / "Telechargements");
  home.write("elsewhere/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  config_env.set((home / "elsewhere").string());
  EXPECT_EQ(restore_default_folder(downloads), fs::path("/srv/dl"));
  config_env.set(std::nullopt);
  // Without $HOME, the home folder of the password database.
  home_env.set(std::nullopt);
  fs::path account_home = ::getpwuid(::getuid())->pw_dir;
  if (!fs::exists(account_home / ".config/user-dirs.dirs")) {
    EXPECT_EQ(restore_default_folder(downloads), account_home / "Downloads");
  }
  EXPECT_EQ(restore_default_folder(custom("rel/folder")), fs::path("rel/folder"));
}

}  // namespace
}  // namespace vm
