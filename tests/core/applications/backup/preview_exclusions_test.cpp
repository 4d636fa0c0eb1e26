/*
 * Checks the forecast of preview_backup_exclusions_core against a small tree in a temporary
 * folder, and against what the real scan does with the same rules. The fixture writes kTree below
 * src, a test builds a config from preset(), glob() and custom(), and preview() returns the
 * counts, byte sums, samples and errors to compare. Sizes identify files, so a byte sum shows
 * which of them were excluded. The two tests that compare with the scan run
 * sync_filesystem_to_index into a new index, where each indexed file counts as new.
 */
#include "applications/backup/preview_exclusions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/sqlite_local_index.h"
#include "applications/backup/exclusion_matcher.h"
#include "applications/backup/filesystem_scan.h"
#include "support/backup/path_encryptor.h"
#include "support/files/permission_checks.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using api::BackupExclusionConfig;
using api::BackupExclusionEntry;
using api::BackupExclusionPreset;
using api::BackupExclusionRuleKind;

BackupExclusionEntry preset(BackupExclusionPreset p) { return {p}; }
BackupExclusionEntry glob(std::string g) { return {std::move(g)}; }
// The rule's name is the same throughout, since no check here depends on it. A disabled rule is
// built by passing false.
BackupExclusionEntry custom(BackupExclusionRuleKind kind, std::string value, bool enabled = true) {
  return {api::BackupExclusionRule{"rule", enabled, kind, std::move(value)}};
}

// A small tree with something for every kind of rule; sizes are distinct so that byte sums
// say which files were counted.
class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() {
    for (const auto& [rel, size] : kTree) dir_.write("src/" + rel, std::string(size, 'x'));
  }

  // The default of 100 samples is more than the 11 files of the tree, so by default the samples
  // list all excluded files. An error fails the test through EXPECT and yields an empty response.
  api::PreviewBackupExclusionsResponse preview(BackupExclusionConfig config, std::uint64_t samples = 100) const {
    auto out = preview_backup_exclusions_core(src().string(), config, samples);
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? *out : api::PreviewBackupExclusionsResponse{};
  }
  fs::path src() const { return dir_ / "src"; }
  std::string full(const std::string& rel) const { return (src() / rel).string(); }

  // The sizes are powers of two, so a sum stands for exactly one set of files: 24 is 8 + 16,
  // .DS_Store and Thumbs.db. Some names differ only in letter case, which needs a case-sensitive
  // file system to hold both.
  static inline const std::vector<std::pair<std::string, std::size_t>> kTree = {
      {"a.txt", 1},
      {"b.log", 2},
      {"c.LOG", 4},
      {".DS_Store", 8},
      {"docs/Thumbs.db", 16},
      {"docs/thumbs.db", 32},
      {"docs/report.tmp", 64},
      {"node_modules/pkg/index.js", 128},
      {"build/out.bin", 256},
      {"cache/x", 512},
      {"sub/cache/y", 1024},
  };
  // The sum of the sizes above, 1 + 2 + 4 and so on up to 1024. It must be changed together with
  // kTree.
  static constexpr std::uint64_t kAllBytes = 2047;
  test::TempDir dir_;
};

// One set of rules and what it should exclude. Empty samples mean that the list is not compared,
// not that it must be empty: the case for the cache folder excludes two files and leaves it out.
struct RuleCase {
  const char* name;
  std::vector<BackupExclusionEntry> entries;
  std::uint64_t excluded_bytes;                              // which files, by the sum of their sizes
  std::vector<std::pair<std::string, std::string>> samples;  // path below src, matched rule
};

TEST_F(PreviewTest, EachKindOfRuleExcludesWhatTheBackupWouldLeaveOut) {
  const std::vector<RuleCase> cases = {
      {"no rules", {}, 0, {}},
      {"an extension is trimmed, dotted and case-sensitive",
       {custom(BackupExclusionRuleKind::FileExtension, " .LOG ")},
       4,
       {{"c.LOG", "**/*.LOG"}}},
      {"os metadata at the top and in folders, in its own letter case",
       {preset(BackupExclusionPreset::OsMetadata)},
       8 + 16,
       {{".DS_Store", ".DS_Store"}, {"docs/Thumbs.db", "**/Thumbs.db"}}},
      {"a folder name at any depth", {custom(BackupExclusionRuleKind::FolderName, "cache")}, 512 + 1024, {}},
      {"disabled and blank rules add nothing",
       {custom(BackupExclusionRuleKind::FileExtension, "txt", false),
        custom(BackupExclusionRuleKind::FolderName, "  ")},
       0,
       {}},
      {"a pattern of the empty path leaves the root alone", {glob("")}, 0, {}},
      // The scan leaves a folder matched without "/**" out whole; so must the preview,
      // naming the folder's pattern for the files below it.
      {"a file-or-folder name naming a folder",
       {custom(BackupExclusionRuleKind::FileOrFolderName, "build")},
       256,
       {{"build/out.bin", "**/build"}}},
      {"a glob naming a folder", {glob("**/node_modules")}, 128, {{"node_modules/pkg/index.js", "**/node_modules"}}},
      {"a file's own pattern comes before its folder's",
       {glob("**/docs"), glob("**/*.tmp")},
       16 + 32 + 64,
       {{"docs/Thumbs.db", "**/docs"}, {"docs/report.tmp", "**/*.tmp"}, {"docs/thumbs.db", "**/docs"}}},
      {"glob characters of a custom value match only themselves",
       {custom(BackupExclusionRuleKind::FileOrFolderName, "*.txt")},
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = preview({c.entries});
    EXPECT_EQ(out.excluded_bytes, c.excluded_bytes);
    // Included and excluded have to add up to the whole tree, in bytes here and in files below, so
    // a file counted twice or dropped is noticed.
    EXPECT_EQ(out.included_bytes, kAllBytes - c.excluded_bytes);
    EXPECT_EQ(out.included_files + out.excluded_files, kTree.size());
    EXPECT_EQ(out.sample_excluded_files.size(), out.excluded_files);
    EXPECT_TRUE(out.errors.empty());
    if (c.samples.empty()) continue;
    // Walk order is the file system's; compare as sets.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : out.sample_excluded_files) {
      // A sample without a rule becomes "(none)", which matches no expected entry and so shows up
      // in the comparison.
      got.emplace_back(fs::path(s.path).lexically_relative(src()).string(), s.matched_rule.value_or("(none)"));
      EXPECT_EQ(s.path, full(got.back().first));
    }
    std::sort(got.begin(), got.end());
    auto want = c.samples;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// A value a user types is a name, not a pattern: its glob characters match only themselves,
// and one that would not compile as a glob breaks nothing.
TEST_F(PreviewTest, I3GlobCharactersOfACustomValueMatchOnlyThemselves) {
  // Read as a glob, the brackets would stand for a single character and the star for any text, and
  // the pattern would not match this very name. Exactly one file of 5 bytes excluded shows that it
  // was taken literally.
  dir_.write("src/[draft] *.txt", "12345");
  auto out = preview({{custom(BackupExclusionRuleKind::FileOrFolderName, "[draft] *.txt")}});
  EXPECT_EQ(out.excluded_files, 1u);
  EXPECT_EQ(out.excluded_bytes, 5u);
  EXPECT_EQ(out.included_files, kTree.size());
  // A lone bracket does not compile when it is given as a glob entry. Here preview() expects
  // success, so the value must not reach the matcher in that form.
  auto unclosed = preview({{custom(BackupExclusionRuleKind::PathContains, "[")}});
  EXPECT_EQ(unclosed.excluded_files, 0u);
}

TEST_F(PreviewTest, SamplesStopAtTheCapWhileTheCountsCoverTheWholeTree) {
  for (int i = 0; i < 12; ++i) dir_.write("src/many/f" + std::to_string(i) + ".bak", "12345");
  BackupExclusionConfig bak{{glob("**/*.bak")}};
  // Pairs of limit and expected samples. A limit of 0 still gives one sample, and 50 gives just
  // the 12 there are. The counts stay at 12 files and 60 bytes whatever the limit.
  for (auto [limit, samples] : std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 1}, {1, 1}, {5, 5}, {50, 12}}) {
    SCOPED_TRACE(limit);
    auto out = preview(bak, limit);
    EXPECT_EQ(out.excluded_files, 12u);
    EXPECT_EQ(out.excluded_bytes, 60u);
    EXPECT_EQ(out.sample_excluded_files.size(), samples);
    EXPECT_EQ(out.sample_excluded_files.front().size, 5u);
  }
}

TEST_F(PreviewTest, ARuleThatDoesNotCompileFailsBeforeAnythingIsWalked) {
  // The folder does not exist either. A missing folder alone gives a successful result with an
  // entry in errors, so a failure here shows that the patterns were compiled first.
  auto out = preview_backup_exclusions_core("/no/such/folder", {{glob("[")}}, 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), StorageError::Kind::Internal);
  EXPECT_TRUE(out.error().message().starts_with("Invalid exclusion glob pattern `[`: ")) << out.error().message();
}

TEST_F(PreviewTest, AMissingFolderGivesZeroCountsAndOneError) {
  auto out = preview_backup_exclusions_core((dir_ / "gone").string(), {}, 1);
  ASSERT_TRUE(out);
  // All four numbers are checked through one sum, which is zero when each of them is.
  EXPECT_EQ(out->included_files + out->excluded_files + out->included_bytes + out->excluded_bytes, 0u);
  ASSERT_EQ(out->errors.size(), 1u);
  EXPECT_EQ(out->errors[0],
            "IO error for operation on " + (dir_ / "gone").string() + ": No such file or directory (os error 2)");
}

// Links are walked as the backup's scan walks them: a link to a folder (inside or outside the
// source) is entered, a link to a file counts with its target's size, a link to nothing is an
// error of both and counted by neither.
TEST_F(PreviewTest, LinksAreWalkedAsTheBackupsScanWalksThem) {
  dir_.write("outside/one.bin", std::string(3000, 'o'));
  dir_.write("outside/deeper/two.bin", std::string(5000, 't'));
  // This link leads to a sibling, not to an ancestor, so it is no loop and the files of docs are
  // met a second time.
  fs::create_symlink(src() / "docs", src() / "link-to-docs");
  fs::create_symlink(dir_ / "outside", src() / "link-to-outside");
  fs::create_symlink(src() / "a.txt", src() / "link-to-a");
  fs::create_symlink(src() / "nowhere", src() / "dangling");
  BackupExclusionConfig config{{glob("**/*.tmp")}};
  auto out = preview(config);
  // docs' two kept files twice, the two outside files, a.txt twice.
  EXPECT_EQ(out.included_files, kTree.size() - 1 + 2 + 2 + 1);
  // Comes to 10032: the tree without report.tmp, docs' two kept files again, both files outside,
  // and one byte for a.txt through its link.
  EXPECT_EQ(out.included_bytes, kAllBytes - 64 + 16 + 32 + 3000 + 5000 + 1);
  // Both are report.tmp, reached once through docs and once through the link to it.
  EXPECT_EQ(out.excluded_files, 2u);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_TRUE(out.errors[0].find(full("dangling")) != std::string::npos) << out.errors[0];

  auto index = SqliteLocalIndex::open(dir_ / "data/local_index.db");
  ASSERT_TRUE(index);
  // The scan gets its settings from the same config, so that rules and the handling of links
  // agree. The index is new, which makes new_files the number of files the scan included.
  auto scan = sync_filesystem_to_index(*index, *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b"),
                                       src().string(), scan_settings_for(config), test::aes_gcm_path_encryptor());
  ASSERT_TRUE(scan);
  EXPECT_EQ(out.included_files, scan->new_files);
  EXPECT_EQ(out.excluded_files, scan->excluded_files);
  EXPECT_EQ(scan->errors.size(), 1u);
}

TEST_F(PreviewTest, C6NamesThatAreNotUtf8AreListedAndNotCounted) {
  dir_.write(std::string("src/bad\xff.txt"), "zz");
  dir_.write(std::string("src/dir\xfe/inner.txt"), "zzz");
  auto out = preview({});
  EXPECT_EQ(out.included_files, kTree.size());
  EXPECT_EQ(out.included_bytes, kAllBytes);
  std::vector<std::string> errors = out.errors;
  std::sort(errors.begin(), errors.end());
  // The preview reports the invalid byte as the UTF-8 replacement character, EF BF BD, where the
  // scan's own errors keep the raw byte. The bad folder is one entry, and the file inside it is
  // not mentioned.
  EXPECT_EQ(errors, (std::vector<std::string>{full("bad\xEF\xBF\xBD.txt") + ": Name is not valid UTF-8; skipped",
                                              full("dir\xEF\xBF\xBD") + ": Name is not valid UTF-8; skipped"}));
}

TEST_F(PreviewTest, AnUnreadableFolderIsOneErrorAndTheWalkGoesOn) {
  // With no permissions at all the folder cannot be listed, so its three files of 112 bytes in
  // total are missing from the counts and a single error stands for them.
  ASSERT_EQ(::chmod((src() / "docs").c_str(), 0), 0);
  api::PreviewBackupExclusionsResponse out;
  {
    // Covers the preview only; the folder's permissions are restored right after it.
    test::PermissionChecksEnforced enforced;
    out = preview({});
  }
  ::chmod((src() / "docs").c_str(), 0755);
  EXPECT_EQ(out.included_files, kTree.size() - 3);
  EXPECT_EQ(out.included_bytes, kAllBytes - 16 - 32 - 64);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0], "IO error for operation on " + full("docs") + ": Permission denied (os error 13)");
}

TEST_F(PreviewTest, AFileWhoseMetadataCannotBeReadCountsWithSizeZero) {
  // A folder that may be listed but not searched: its names are known, their metadata not.
  ASSERT_EQ(::chmod((src() / "docs").c_str(), 0444), 0);
  api::PreviewBackupExclusionsResponse out;
  {
    test::PermissionChecksEnforced enforced;
    out = preview({{glob("**/*.tmp")}});
  }
  ::chmod((src() / "docs").c_str(), 0755);
  // Rules work on names, which are known, so report.tmp is still excluded and the other two files
  // of docs are still included. Only their sizes are lost: the included bytes are 2047 - 112.
  EXPECT_EQ(out.included_files, kTree.size() - 1);
  EXPECT_EQ(out.included_bytes, kAllBytes - 16 - 32 - 64);
  EXPECT_EQ(out.excluded_files, 1u);
  EXPECT_EQ(out.excluded_bytes, 0u);
  // Here the preview differs from the scan, which reports a file with unreadable metadata as an
  // error.
  EXPECT_TRUE(out.errors.empty());
}

// The preview is the user's forecast of the next backup: on a tree without links its
// included files are exactly the files the folder scan puts into the index.
TEST_F(PreviewTest, C4IncludedFilesAreTheFilesTheScanIndexes) {
  // One rule of each sort: together they take out build, both cache folders, .DS_Store and the
  // whole of docs, which is 7 of the 11 files.
  BackupExclusionConfig config{{custom(BackupExclusionRuleKind::FileOrFolderName, "build"),
                                custom(BackupExclusionRuleKind::FolderName, "cache"),
                                preset(BackupExclusionPreset::OsMetadata), glob("**/docs")}};
  auto out = preview(config);
  auto index = SqliteLocalIndex::open(dir_ / "data/local_index.db");
  ASSERT_TRUE(index);
  ScanSettings settings{.exclusion_patterns = exclusion_patterns(config)};
  auto scan = sync_filesystem_to_index(*index, *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b"),
                                       src().string(), settings, test::aes_gcm_path_encryptor());
  ASSERT_TRUE(scan);
  EXPECT_EQ(out.included_files, scan->new_files);
  // Pins the number itself, so that the preview and the scan cannot pass by agreeing on a wrong
  // one.
  EXPECT_EQ(out.included_files, 4u);  // a.txt, b.log, c.LOG, node_modules/pkg/index.js
  EXPECT_EQ(out.included_bytes, 1u + 2 + 4 + 128);
}

}  // namespace
}  // namespace vm
