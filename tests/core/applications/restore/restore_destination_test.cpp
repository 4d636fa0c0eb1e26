// Where restored files go: relative paths that cannot leave the chosen place, the local and
// storage targets, keep-both names and the destination fields of the job record.
#include "applications/restore/restore_destination.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files/temp_dir.h"
#include "support/processes/scoped_env.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using api::OverwriteBehavior;
using api::RestoreDestination;

const Uuid kOwner = *Uuid::parse("0190f0c2-7a3b-7c4d-8e5f-0123456789ab");

// Flattens value and error into one string, so a table row can expect either in the same column.
std::string outcome(const StorageResult<std::string>& r) { return r ? *r : "error: " + r.error().to_string(); }

RestoreDestination custom(std::string folder) { return {RestoreDestination::Kind::CustomPath, std::move(folder), {}}; }

// The last argument of restore_relative_path selects the storage form, which also splits at
// backslashes. "C:\Data\sub\a.txt" below "C:\Data" becomes "sub/a.txt" there, while the local form
// finds no slash in it and keeps it whole as one file name.
TEST(RestoreDestination, RelativePathsStayUnderTheChosenPlace) {
  struct Case {
    std::string file_path, source, local, storage;
  };
  const std::string kRelative = "error: Validation error: restore destination path must be relative";
  auto unsafe = [](std::string segment) {
    return "error: Validation error: unsafe restore destination path segment: " + segment;
  };
  // What remains after the source is removed gets split into segments. "/data/a//b" leaves "a//b"
  // with an empty middle segment, and "/data/a/" ends in an empty one; both are unsafe. "/data///"
  // leaves nothing at all, which is the other error. The row with a NUL gives its length, 9, since
  // a plain literal would end at "/data/a".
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
  // This call returns the whole storage key: the restore folder, the owner's id, then the relative
  // path in its storage form.
  EXPECT_EQ(outcome(check_restore_relative_path(kOwner, "C:\\Data\\sub\\a.txt", "C:\\Data")),
            "vaultmere-restored/" + kOwner.to_string() + "/sub/a.txt");
}

// The local target: below the opened base at the path relative to the source folder,
// shown as the recorded path for OriginalPath and as the base joined with it otherwise.
TEST(RestoreDestination, LocalTargetsLieBelowTheBaseAndShowTheRecordedPathOrTheJoinedOne) {
  test::TempDir dir;
  auto base = ContainedFolder::open(dir.path()).value();
  const RestoreDestination original{RestoreDestination::Kind::OriginalPath, {}, {}};
  // Puts both halves of a target into one string: `relative`, where the file is written below the
  // base, and `shown`, the path given for it.
  auto target = [&](std::string_view file, const RestoreDestination& destination) {
    auto r = keep_both_name(base, dir.path(), file, "/src", destination, OverwriteBehavior::Overwrite);
    return r ? r->relative.string() + " shown as " + r->shown.string() : "error: " + r.error().to_string();
  };
  EXPECT_EQ(target("/src/a/b.txt", custom(dir.path().string())), "a/b.txt shown as " + (dir / "a/b.txt").string());
  EXPECT_EQ(target("/src/a/b.txt", original), "a/b.txt shown as /src/a/b.txt");
  EXPECT_EQ(target("/elsewhere/b", custom(dir.path().string())),
            "elsewhere/b shown as " + (dir / "elsewhere/b").string());
  // OriginalPath is stricter than a custom folder. The recorded path must be absolute and lie
  // below the source, whereas a custom folder takes "/elsewhere/b" and just drops its leading
  // slash.
  EXPECT_EQ(target("relative/b.txt", original),
            "error: Validation error: restore destination path must be absolute: relative/b.txt");
  EXPECT_EQ(target("/elsewhere/b", original),
            "error: Validation error: restore destination path lies outside the source folder: /elsewhere/b");
  // "/src2/b" begins with the letters of "/src" but not with that whole segment, so it counts as
  // outside.
  EXPECT_EQ(target("/src2/b", original),
            "error: Validation error: restore destination path lies outside the source folder: /src2/b");
  EXPECT_EQ(target("/src/../etc/x", original), "error: Validation error: unsafe restore destination path segment: ..");
  EXPECT_EQ(target("/src/../x", custom(dir.path().string())),
            "error: Validation error: unsafe restore destination path segment: ..");
  // A source of "/" already ends in the separator, so removing it must still leave "etc/x" and not
  // refuse the path as outside.
  auto from_root = keep_both_name(base, "/", "/etc/x", "/", original, OverwriteBehavior::Overwrite);
  ASSERT_TRUE(from_root) << from_root.error().to_string();
  EXPECT_EQ(from_root->relative, fs::path("etc/x"));
}

TEST(RestoreDestination, KeepBothTakesTheFirstFreeNumberedName) {
  test::TempDir dir;
  for (auto name : {"report.pdf", "report (1).pdf", "report (2).pdf", ".profile", "archive.tar.gz", "noext"})
    dir.write(std::string("out/") + name, "x");
  fs::create_directory(dir / "out/folder");
  // The link's target does not exist. A lookup that followed the link would call the name free,
  // yet the entry occupies it, so "dangling" has to be numbered.
  fs::create_symlink(dir / "nowhere", dir / "out/dangling");
  // This file does exist behind the link made next; following that link would turn the expected
  // name into "inside (1).txt".
  dir.write("elsewhere/inside.txt", "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / "out/linked");
  auto base = ContainedFolder::open(dir / "out").value();
  struct Case {
    std::string file, expected;
  };
  // The number goes before the last extension, so "archive.tar.gz" becomes "archive.tar (1).gz". A
  // name whose only dot comes first has no extension and gets the number at its end. For
  // "report.pdf" the plain name, (1) and (2) are taken, which leaves (3).
  const Case cases[] = {
      {"/src/report.pdf", "report (3).pdf"},
      {"/src/.profile", ".profile (1)"},
      {"/src/archive.tar.gz", "archive.tar (1).gz"},
      {"/src/noext", "noext (1)"},
      {"/src/folder", "folder (1)"},
      {"/src/dangling", "dangling (1)"},
      {"/src/free.txt", "free.txt"},
      // Looked up without following the link: nothing lies below it (the write refuses it).
      {"/src/linked/inside.txt", "linked/inside.txt"},
  };
  for (const auto& c : cases) {
    auto r =
        keep_both_name(base, dir / "out", c.file, "/src", custom((dir / "out").string()), OverwriteBehavior::KeepBoth);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->relative, fs::path(c.expected)) << c.file;
    EXPECT_EQ(r->shown, dir / "out" / c.expected) << c.file;
  }
  // With Overwrite the name stays as it is, although "report.pdf" exists.
  auto overwrite = keep_both_name(base, dir / "out", "/src/report.pdf", "/src", custom((dir / "out").string()),
                                  OverwriteBehavior::Overwrite);
  EXPECT_EQ(overwrite->relative, fs::path("report.pdf"));
}

// Here the caller supplies the number and no storage is asked. The split is at the last dot of the
// last segment, even a leading one, so ".profile" becomes " (7).profile", unlike the local rule.
// The dot in the folder "v1.2" does not count, so "noext" gets its number at the end.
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
  // The prefix is the chosen folder for a custom path and the owner's restore folder for a
  // storage. The storage id is set for the last kind alone, and the first two kinds leave both
  // optional fields empty.
  const Case cases[] = {
      {{RestoreDestination::Kind::OriginalPath, {}, {}}, "original_path", std::nullopt, std::nullopt},
      {{RestoreDestination::Kind::DownloadFolder, {}, {}}, "download_folder", std::nullopt, std::nullopt},
      {custom("/home/me/Restored"), "custom_path", std::nullopt, "/home/me/Restored"},
      {{RestoreDestination::Kind::RemoteStorage, {}, storage},
       "configured_storage",
       storage,
       "vaultmere-restored/" + kOwner.to_string()},
  };
  for (const auto& c : cases) {
    auto fields = restore_destination_type(c.destination, kOwner);
    EXPECT_EQ(fields.destination_type, c.type);
    EXPECT_EQ(fields.destination_storage_id, c.storage_id);
    EXPECT_EQ(fields.destination_prefix, c.prefix);
  }
}

TEST(RestoreDestination, BaseFoldersFollowTheDestination) {
  test::TempDir home;
  // Both variables decide where the user's folder settings are looked up, so the test fixes them
  // and does not depend on the account that runs it.
  test::ScopedEnv home_env("HOME", home.path().string()), config_env("XDG_CONFIG_HOME", std::nullopt);
  RestoreDestination downloads{RestoreDestination::Kind::DownloadFolder, {}, {}};
  auto base = [](const RestoreDestination& d, std::string_view source = "/data") {
    auto r = restore_default_folder(d, source);
    return r ? r->string() : "error: " + r.error().to_string();
  };
  // No user-dirs.dirs exists yet, so the fallback is "Downloads" below $HOME.
  EXPECT_EQ(base(downloads), (home / "Downloads").string());
  // The file's comment line is skipped and $HOME inside the quotes is expanded.
  home.write(".config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n");
  EXPECT_EQ(base(downloads), (home / "Telechargements").string());
  home.write("elsewhere/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  // Both settings files now exist. The one below XDG_CONFIG_HOME wins over the one in
  // $HOME/.config, and its absolute path is taken unchanged.
  config_env.set((home / "elsewhere").string());
  EXPECT_EQ(base(downloads), "/srv/dl");
  config_env.set(std::nullopt);
  // Without $HOME, the home folder of the password database.
  home_env.set(std::nullopt);
  fs::path account_home = ::getpwuid(::getuid())->pw_dir;
  // The real account may have its own settings file, which would change the answer, so the
  // fallback is checked just when there is none.
  if (!fs::exists(account_home / ".config/user-dirs.dirs")) {
    EXPECT_EQ(base(downloads), (account_home / "Downloads").string());
  }
  // A custom folder comes back as given, even a relative one; for OriginalPath the source itself
  // is the base and has to be absolute.
  EXPECT_EQ(base(custom("rel/folder")), "rel/folder");
  const RestoreDestination original{RestoreDestination::Kind::OriginalPath, {}, {}};
  EXPECT_EQ(base(original, "/home/me/docs"), "/home/me/docs");
  EXPECT_EQ(base(original, "docs"), "error: Validation error: restore destination path must be absolute: docs");
}

// An account the password database does not know, without $HOME: no folder is guessed (a
// shared one such as /tmp/Downloads would be anyone's to prepare).
TEST(RestoreDestination, NoHomeFolderMeansNoDownloadFolder) {
  // Changing the user cannot be undone for the test process, so a child does it. Test assertions
  // made there would not reach the parent, hence the exit codes: 10 when the account could not be
  // changed, 0 when the folder was refused with the expected error, 1 for anything else.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first: once the user is no longer root, setgid would be refused.
    // _exit leaves without running the exit handlers or flushing the buffers inherited from the
    // parent.
    if (::setgid(54'321) != 0 || ::setuid(54'321) != 0) ::_exit(10);
    ::unsetenv("HOME");
    auto r = restore_default_folder({RestoreDestination::Kind::DownloadFolder, {}, {}}, "/data");
    bool refused = !r && r.error() == StorageError::validation(
                                          "no home folder is known, so there is no download folder to restore into");
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal has no exit status to read, so this comes before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "changing to an unknown account needs root";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a download folder was found or guessed without a home folder";
}

}  // namespace
}  // namespace vm
