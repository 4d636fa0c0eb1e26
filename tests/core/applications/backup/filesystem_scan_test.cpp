/*
 * Runs sync_filesystem_to_index over real directory trees and checks both the summary it returns
 * and the rows it leaves in a SQLite index. The fixture keeps the scanned tree in src and the
 * database beside it in data, so the database is not part of what is scanned. A typical test
 * builds files with write(), which pins their modification time, calls scan(), changes the tree
 * and scans again, then compares counts() and row_paths(). Tests that expect a failed scan call
 * sync_filesystem_to_index themselves, because scan() treats an error as a test failure. State
 * carries over between the scans of one test through index_, so the order of steps matters.
 */
#include "applications/backup/filesystem_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "adapters/sqlite/sqlite.h"
#include "applications/backup/directory_walk.h"
#include "applications/backup/exclusion_matcher.h"
#include "domain/date_time.h"
#include "log/log.h"
#include "support/backup/path_encryptor.h"
#include "support/files/permission_checks.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::PermissionChecksEnforced;

const Uuid kConfig = *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b");
const Uuid kRemote = *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-00000000000f");
// Differs from kConfig in the last digit only. Rows stored under it must neither be touched by a
// scan of kConfig nor affect its summary.
const Uuid kOtherConfig = *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6c");
constexpr long long kSeconds = 1'714'552'200;  // 2024-05-01T08:30:00Z

// Sets access and modification time alike. With AT_SYMLINK_NOFOLLOW a link would get the time
// itself, not its target. The ASSERT leaves only this helper: the calling test runs on, though it
// is marked as failed.
void set_mtime(const fs::path& p, long long seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The totals of a summary in a form that compares as a whole. Tests fill it by position, so the
// field order is part of their meaning: {1, 2, 1, 1, 0, 0, 0} is one new, two modified, one
// unchanged and one removed.
struct Counts {
  std::uint64_t new_files, modified, unchanged, removed, excluded_files, excluded_dirs;
  std::size_t errors;
  bool operator==(const Counts&) const = default;
};

// GoogleTest finds this operator when it prints a failed comparison, so the output names the
// counts instead of showing raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "new " << c.new_files << " modified " << c.modified << " unchanged " << c.unchanged << " removed "
            << c.removed << " excluded_files " << c.excluded_files << " excluded_dirs " << c.excluded_dirs << " errors "
            << c.errors;
}

// Reduces the errors to their number; tests that care about paths and messages look at
// summary.errors as well.
Counts counts(const ScanSummary& s) {
  return {s.new_files, s.modified, s.unchanged, s.removed, s.excluded_files, s.excluded_dirs, s.errors.size()};
}

class FilesystemScanTest : public ::testing::Test {
 protected:
  FilesystemScanTest() : index_(*SqliteLocalIndex::open(dir_ / "data/local_index.db")) { fs::create_directories(src_); }

  // The time is set after the content, since writing the file moves it to the present. A second
  // write() of the same length therefore leaves size and time as they were, and a scan takes the
  // file as unchanged.
  fs::path write(const std::string& rel, std::string_view content = "content") {
    auto p = src_ / rel;
    test::write_file(p, content);
    set_mtime(p, kSeconds, 0);
    return p;
  }
  std::string path(const std::string& rel) const { return (src_ / rel).string(); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the test goes on with an empty summary, whose counts are all zero.
  ScanSummary scan(ScanSettings settings = {}) {
    auto s = sync_filesystem_to_index(index_, kConfig, src_.string(), settings, test::aes_gcm_path_encryptor());
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? std::move(*s) : ScanSummary{};
  }
  // The empty prefix selects all rows of kConfig. Tests compare the result without sorting it, so
  // they rely on the index listing rows in path order.
  std::vector<IndexedFile> rows() const { return *index_.list_files_with_prefix(kConfig, ""); }
  std::vector<std::string> row_paths() const {
    std::vector<std::string> out;
    for (const auto& r : rows()) out.push_back(r.path);
    return out;
  }

  // The order of these members matters: src_ and index_ are built from dir_, and on destruction
  // index_ goes before the directory that holds its database.
  test::TempDir dir_;
  fs::path src_ = dir_ / "src";
  SqliteLocalIndex index_;
};

TEST_F(FilesystemScanTest, FirstScanInsertsEncryptedRowsAndASecondWritesNothing) {
  write("a.txt");
  write("b.txt");
  write("sub/c.txt", "longer content");
  log::ScopedCapture log;
  EXPECT_EQ(counts(scan()), (Counts{3, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(
      log.contains("[vaultmere_core::applications::backup::filesystem_scan][INFO] Filesystem scan completed new=3 "
                   "modified=0 "
                   "unchanged=0 removed=0 excluded_files=0 excluded_dirs=0 errors=0 span=sync_filesystem_to_index"));
  EXPECT_FALSE(log.contains("Removed missing files from index"));

  auto first = rows();
  ASSERT_EQ(first.size(), 3u);
  for (const auto& r : first) {
    // Decrypting with the stored nonce must give back the plain path, which shows that name and
    // nonce were stored as a pair.
    EXPECT_EQ(test::decrypt_test_path(r.encrypted_name, r.encrypted_name_nonce), r.path);
    EXPECT_EQ(r.blind_index.size(), 32u);
    EXPECT_EQ(r.mtime, *date_time_from_timespec(kSeconds, 0));
    // A row made by a scan carries no trace of a backup; those fields are filled later, as by
    // mark_backed_up.
    EXPECT_FALSE(r.synced_at || r.remote_file_id || r.last_backed_up_version || r.content_hash);
  }
  EXPECT_EQ(first[2].path, path("sub/c.txt"));
  EXPECT_EQ(first[2].size, 14);

  EXPECT_EQ(counts(scan()), (Counts{0, 0, 3, 0, 0, 0, 0}));
  // Compares whole rows, nonces included. Encrypting a path again gives a new nonce, so a row that
  // was needlessly rewritten would show up here even if its path, size and time were the same.
  EXPECT_EQ(rows(), first);
}

// One file for each way of differing: content only, one nanosecond only, size only, gone, and
// added. The second scan must report 1 new, 2 modified, 1 unchanged and 1 removed.
TEST_F(FilesystemScanTest, ChangesAreToldBySizeAndNanosecondModificationTime) {
  write("same-size.txt", "aaaa");
  write("one-ns.txt");
  write("resized.txt");
  write("deleted.txt");
  scan();
  // Only this file gets a backup history, so that the checks at the end can tell which fields
  // survive an update of the row.
  ASSERT_TRUE(index_.mark_backed_up(kConfig, path("one-ns.txt"), 4, kRemote));
  auto before = *index_.get_file(kConfig, path("one-ns.txt"));

  write("same-size.txt", "bbbb");  // same size, time put back
  set_mtime(src_ / "one-ns.txt", kSeconds, 1);
  // Goes from 7 to 16 bytes. The time is then put back, which leaves the size as the only sign of
  // the change.
  test::write_file(src_ / "resized.txt", "different length");
  set_mtime(src_ / "resized.txt", kSeconds, 0);
  fs::remove(src_ / "deleted.txt");
  write("added.txt");

  log::ScopedCapture log;
  EXPECT_EQ(counts(scan()), (Counts{1, 2, 1, 1, 0, 0, 0}));
  EXPECT_TRUE(log.contains("Removed missing files from index removed=1"));
  EXPECT_EQ(row_paths(), (std::vector<std::string>{path("added.txt"), path("one-ns.txt"), path("resized.txt"),
                                                   path("same-size.txt")}));

  auto touched = **index_.get_file(kConfig, path("one-ns.txt"));
  EXPECT_EQ(touched.mtime, *date_time_from_timespec(kSeconds, 1));
  EXPECT_EQ(touched.last_backed_up_version, 4);  // still numbered on from the last backup
  EXPECT_EQ(touched.remote_file_id, kRemote);
  EXPECT_FALSE(touched.synced_at);  // a candidate again
  // The modified row was encrypted afresh, hence the new nonce, while the blind index depends on
  // nothing that changed and stays equal.
  EXPECT_NE(touched.encrypted_name_nonce, before->encrypted_name_nonce);
  EXPECT_EQ(touched.blind_index, before->blind_index);
}

TEST_F(FilesystemScanTest, ExcludedFoldersAreNotEnteredAndExcludedRowsGo) {
  write("keep.txt");
  write("x.log");
  write("web/node_modules/a.js");
  write("web/node_modules/deep/b.js");
  scan();
  ASSERT_EQ(rows().size(), 4u);
  // Entering the folder would report this loop.
  fs::create_directory_symlink("..", src_ / "web/node_modules/deep/loop");

  ScanSettings settings;
  settings.exclusion_patterns = {*custom_rule_pattern(BackupExclusionRuleKind::FolderName, "node_modules"),
                                 *custom_rule_pattern(BackupExclusionRuleKind::FileExtension, ".log")};
  auto summary = scan(settings);
  // The three removed rows are x.log and the two scripts. Only x.log counts as an excluded file:
  // the folder counts once as a directory, and what lies below it is not counted at all. Zero
  // errors shows that the loop was not reached.
  EXPECT_EQ(counts(summary), (Counts{0, 0, 1, 3, 1, 1, 0}));
  EXPECT_EQ(row_paths(), (std::vector<std::string>{path("keep.txt")}));
}

TEST_F(FilesystemScanTest, LinksToFoldersAreEnteredAndALoopIsReportedNotFollowed) {
  write("real/f.txt");
  test::write_file(dir_ / "outside/g.txt", "elsewhere");
  fs::create_directory_symlink(dir_ / "outside", src_ / "link");
  // The target is relative to the link's own folder, so real/back leads to src, which is an
  // ancestor of the link. The link to outside leads to no ancestor and is simply entered.
  fs::create_directory_symlink("..", src_ / "real/back");

  auto summary = scan();
  EXPECT_EQ(counts(summary), (Counts{2, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(summary.errors[0], (ScanError{path("real/back"), "File system loop found: " + path("real/back") +
                                                                 " points to an ancestor " + src_.string()}));
  EXPECT_EQ(row_paths(), (std::vector<std::string>{path("link/g.txt"), path("real/f.txt")}));
  EXPECT_TRUE(resolves_inside_source(src_.string(), path("real/f.txt")));
  // The path text lies below the source, but the file behind it does not. A path that cannot be
  // resolved, as in the next check, also gives false.
  EXPECT_FALSE(resolves_inside_source(src_.string(), path("link/g.txt")));
  EXPECT_FALSE(resolves_inside_source(src_.string(), path("real/missing.txt")));

  ScanSettings no_links;
  no_links.follow_links = false;
  // Without following links, link/g.txt is no longer seen and its row goes. The loop is not
  // reported either, since real/back is not entered.
  EXPECT_EQ(counts(scan(no_links)), (Counts{0, 0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(row_paths(), (std::vector<std::string>{path("real/f.txt")}));
}

TEST_F(FilesystemScanTest, AMissingSourceFolderRemovesNoRowsButAnEmptyOneRemovesAll) {
  write("a.txt");
  write("sub/b.txt");
  scan();
  // Stands for a disk that is not mounted. Taking the absent folder for an empty one would drop
  // the whole index, so the scan must report one error on the source itself and keep both rows.
  fs::rename(src_, dir_ / "unplugged");

  auto summary = scan();
  EXPECT_EQ(counts(summary), (Counts{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(summary.errors[0],
            (ScanError{src_.string(), "Error reading metadata: No such file or directory (os error 2)"}));
  EXPECT_EQ(rows().size(), 2u);

  fs::create_directory(src_);
  // Now the folder exists and can be read, so its emptiness is a fact and both rows are removed.
  EXPECT_EQ(counts(scan()), (Counts{0, 0, 0, 2, 0, 0, 0}));
  EXPECT_TRUE(rows().empty());
}

TEST_F(FilesystemScanTest, AFileDeletedAmongUnchangedOnesLosesItsRowWhateverTheOtherRowsAre) {
  write("kept.txt");
  write("backed-up.txt");
  write("deleted.txt");
  scan();
  ASSERT_TRUE(index_.mark_backed_up(kConfig, path("backed-up.txt"), 1, kRemote));
  // Another configuration's row, at the deleted file's path.
  auto other = *index_.get_file(kConfig, path("deleted.txt"));
  // The same path under two configurations: removal has to go by configuration and path together,
  // or this row would vanish with the deleted file's.
  other->backup_config_id = kOtherConfig;
  ASSERT_TRUE(index_.upsert_file(*other));
  fs::remove(src_ / "deleted.txt");

  EXPECT_EQ(counts(scan()), (Counts{0, 0, 2, 1, 0, 0, 0}));
  EXPECT_EQ(row_paths(), (std::vector<std::string>{path("backed-up.txt"), path("kept.txt")}));
  EXPECT_TRUE(*index_.get_file(kOtherConfig, path("deleted.txt")));

  // Nothing else gone: the next scan removes nothing.
  EXPECT_EQ(counts(scan()), (Counts{0, 0, 2, 0, 0, 0, 0}));
}

// The walk hands its files on a few hundred at a time: what each batch found counts, the
// last one short of full too.
TEST_F(FilesystemScanTest, ARerunOfManyFilesCountsEveryBatchOfThem) {
  constexpr std::size_t kFiles = 700;
  for (std::size_t i = 0; i < kFiles; ++i) write("many/f" + std::to_string(i) + ".txt");
  EXPECT_EQ(counts(scan()), (Counts{kFiles, 0, 0, 0, 0, 0, 0}));
  for (const auto& r : rows()) ASSERT_TRUE(index_.mark_backed_up(kConfig, r.path, 1, kRemote));
  auto again = scan();
  EXPECT_EQ(counts(again), (Counts{0, 0, kFiles, 0, 0, 0, 0}));
  EXPECT_TRUE(again.all_backed_up);

  std::vector<std::string> walked;
  // The order of files within a folder is the file system's choice, so the test walks the tree
  // itself to learn which files come first and last. It follows links, as the scan does by
  // default.
  DirectoryWalk walk(src_.string(), true);
  while (auto entry = walk.next())
    if (entry->has_value() && (*entry)->type == WalkEntry::Type::File) walked.push_back((*entry)->path);
  ASSERT_EQ(walked.size(), kFiles);
  // A change in the walk's last, short batch; a file gone from its first.
  test::write_file(walked[kFiles - 3], "changed content");
  fs::remove(walked[5]);
  write("many/new.txt");
  auto changed = scan();
  // Of the 700 files one was changed and one removed, which leaves 698 unchanged; the added file
  // is the one new row. The total of rows is 700 again.
  EXPECT_EQ(counts(changed), (Counts{1, 1, kFiles - 2, 1, 0, 0, 0}));
  EXPECT_FALSE(changed.all_backed_up);
  EXPECT_EQ(row_paths().size(), kFiles);
  auto stamp = **index_.get_stamp(kConfig, walked[kFiles - 3]);
  EXPECT_EQ(stamp.size, 15);
  EXPECT_FALSE(stamp.backed_up);
}

// all_backed_up lets the job skip reading every row for candidates: it must hold only when
// no row of the configuration is one.
TEST_F(FilesystemScanTest, AllBackedUpOnlyWhenEveryRowOfTheConfigurationIsAWalkedFileBackedUp) {
  write("a.txt");
  write("b.txt");
  EXPECT_FALSE(scan().all_backed_up);  // new files
  EXPECT_FALSE(scan().all_backed_up);  // unchanged, never backed up
  auto mark_all = [&] {
    for (const auto& r : rows()) ASSERT_TRUE(index_.mark_backed_up(kConfig, r.path, 1, kRemote));
  };
  mark_all();
  // Another configuration's rows are not this one's.
  auto other = *index_.get_file(kConfig, path("a.txt"));
  // This copy has never been synced under its own configuration. If the check looked at rows of
  // all configurations, it would make the next scan answer false.
  other->backup_config_id = kOtherConfig;
  other->synced_at.reset();
  ASSERT_TRUE(index_.upsert_file(*other));
  EXPECT_TRUE(scan().all_backed_up);

  // Each change starts from a state in which all rows are backed up, and must by itself turn
  // all_backed_up to false. The end of the loop restores that state for the next case.
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a row backed up once but not synced since",
       [&] {
         // Clearing synced_at alone leaves the backed-up version in place, so having a version is
         // not enough to count as backed up.
         auto row = **index_.get_file(kConfig, path("b.txt"));
         row.synced_at.reset();
         ASSERT_TRUE(index_.upsert_file(row));
       }},
      {"a changed file", [&] { write("b.txt", "changed content"); }},
      {"a new file", [&] { write("c.txt"); }},
      {"a row the walk cannot see, never backed up",
       [&] {
         // The first scan gives the file a row while the folder is still readable. After that the
         // walk cannot reach it, and the row is kept but not backed up.
         write("locked/x.txt");
         scan();
         fs::permissions(src_ / "locked", fs::perms::none);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    ScanSummary summary;
    {
      // Held around the scan only, so that the clean-up below runs outside it.
      PermissionChecksEnforced enforced;
      summary = scan();
    }
    EXPECT_FALSE(summary.all_backed_up);
    std::error_code ignored;
    // Most cases have no such folder, hence the ignored error. Where it exists, its permissions
    // must come back before remove_all can list and empty it.
    fs::permissions(src_ / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(src_ / "locked");
    write("a.txt");
    scan();
    // The scan before this has dropped the locked file's row and taken in any change, so marking
    // the remaining rows brings all of them up to date. The assertion that follows proves it
    // before the next case starts.
    mark_all();
    ASSERT_TRUE(scan().all_backed_up);
  }
}

// A row may be removed only if its file is known to be gone. Of five rows, open.txt is unchanged
// and gone.txt is removed; the other three sit behind permissions and must stay.
TEST_F(FilesystemScanTest, WhatCannotBeReadKeepsItsRows) {
  write("open.txt");
  write("locked/inner.txt");
  write("locked/deeper/x.txt");
  write("nosearch/kept.txt");
  write("gone.txt");
  scan();
  ASSERT_EQ(rows().size(), 5u);
  fs::remove(src_ / "gone.txt");
  fs::permissions(src_ / "locked", fs::perms::none);
  fs::permissions(src_ / "nosearch", fs::perms::owner_read);  // listed, but its entries cannot be looked at

  ScanSummary summary;
  {
    PermissionChecksEnforced enforced;
    summary = scan();
  }
  // The locked folder is one error although two rows lie below it, one of them a level deeper. The
  // file in nosearch is an error of its own, because its folder can be listed.
  EXPECT_EQ(counts(summary), (Counts{0, 0, 1, 1, 0, 0, 2}));
  // The two errors may come in either order, so this picks the one that is not about the locked
  // folder.
  EXPECT_EQ(summary.errors[0].path == path("locked") ? summary.errors[1].path : summary.errors[0].path,
            path("nosearch/kept.txt"));
  for (const auto& e : summary.errors) {
    if (e.path == path("locked"))
      EXPECT_EQ(e.message, "Cannot read directory: Permission denied (os error 13)");
    else
      EXPECT_EQ(e.message, "Error reading metadata: Permission denied (os error 13)");
  }
  EXPECT_EQ(row_paths(), (std::vector<std::string>{path("locked/deeper/x.txt"), path("locked/inner.txt"),
                                                   path("nosearch/kept.txt"), path("open.txt")}));

  // The source can still be looked up through its parent, but not listed. That is why the error is
  // about reading a directory, not about metadata as for a missing source.
  fs::permissions(src_, fs::perms::none);
  {
    PermissionChecksEnforced enforced;
    summary = scan();
  }
  EXPECT_EQ(counts(summary), (Counts{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(summary.errors[0], (ScanError{src_.string(), "Cannot read directory: Permission denied (os error 13)"}));
  EXPECT_EQ(rows().size(), 4u);
}

TEST_F(FilesystemScanTest, NamesThatAreNotUtf8AreReportedAndSkipped) {
  write("good.txt");
  write("bad\xFF.txt");
  write("dir\xFE/inside.txt");
  auto summary = scan();
  // The folder with the bad name is reported once and not entered, so the file inside it gives
  // neither a row nor an error.
  EXPECT_EQ(counts(summary), (Counts{1, 0, 0, 0, 0, 0, 2}));
  std::vector<ScanError> errors = summary.errors;
  std::sort(errors.begin(), errors.end(), [](auto& a, auto& b) { return a.path < b.path; });
  // The names as the disk has them: what the backup reports must tell them apart.
  EXPECT_EQ(errors, (std::vector<ScanError>{{path("bad\xFF.txt"), "Name is not valid UTF-8; skipped"},
                                            {path("dir\xFE"), "Name is not valid UTF-8; skipped"}}));
  EXPECT_EQ(row_paths(), (std::vector<std::string>{path("good.txt")}));
}

TEST_F(FilesystemScanTest, AnInvalidGlobStopsTheScanBeforeAnyRowChanges) {
  write("a.txt");
  write("b.txt");
  scan();
  fs::remove(src_ / "a.txt");
  write("c.txt");
  ScanSettings settings;
  // The first pattern is valid, so the error has to name the second. The removed a.txt still has
  // its row and c.txt has none: patterns are compiled before the index is touched.
  settings.exclusion_patterns = {"**/*.tmp", "[oops"};
  auto summary = sync_filesystem_to_index(index_, kConfig, src_.string(), settings, test::aes_gcm_path_encryptor());
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(),
            "Invalid exclusion glob pattern `[oops`: unclosed character class: '[' at position 1 has no ']'");
  EXPECT_EQ(row_paths(), (std::vector<std::string>{path("a.txt"), path("b.txt")}));
}

TEST_F(FilesystemScanTest, ASourceThatIsAFileIsIndexedAsThatFile) {
  auto file = write("single.txt");
  auto summary = sync_filesystem_to_index(index_, kConfig, file.string(), {}, test::aes_gcm_path_encryptor());
  ASSERT_TRUE(summary);
  EXPECT_EQ(counts(*summary), (Counts{1, 0, 0, 0, 0, 0, 0}));
  // The row has the path of the source itself, with nothing appended.
  EXPECT_EQ(row_paths(), (std::vector<std::string>{file.string()}));
}

TEST_F(FilesystemScanTest, AnEncryptionFailureStopsTheScan) {
  write("a.txt");
  // Fails on its first call. The scan must pass the message on unchanged and must not store a row
  // without an encrypted name.
  PathEncryptor failing = [](std::string_view) -> StorageResult<EncryptedPath> {
    return std::unexpected(StorageError::internal("Encryption failed"));
  };
  auto summary = sync_filesystem_to_index(index_, kConfig, src_.string(), {}, failing);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "Encryption failed");
  EXPECT_TRUE(rows().empty());
}

// Rows are written in batches; a scan that stops part-way still leaves every row it made
// before the failure, also those of a batch not yet full.
TEST_F(FilesystemScanTest, AScanStoppedPartWayKeepsEveryRowItMadeBeforeTheFailure) {
  // More files than one batch holds, so that one stop comes after a full batch was written.
  constexpr std::size_t kFiles = kScanRowBatch + 104;
  for (std::size_t i = 0; i < kFiles; ++i) write("many/f" + std::to_string(i) + ".txt");
  // The calls to fail at: the 300th, the first after a full batch, one in the middle of the second
  // batch, and one past the last file, which is never reached and so lets the scan succeed.
  for (std::size_t fail_at : {std::size_t{300}, kScanRowBatch + 1, kScanRowBatch + 54, kFiles + 1}) {
    SCOPED_TRACE(fail_at);
    // Nothing is named as present, so all rows of kConfig go and each round starts from an empty
    // index.
    ASSERT_TRUE(index_.remove_missing(kConfig, "", {}));
    std::vector<std::string> encrypted;
    PathEncryptor encrypt = [&, inner = test::aes_gcm_path_encryptor()](std::string_view p) {
      // The size plus one is the number of the current call. The failing call returns before its
      // path is recorded, so the list holds exactly the paths that must have rows afterwards.
      if (encrypted.size() + 1 == fail_at)
        return StorageResult<EncryptedPath>(std::unexpected(StorageError::internal("Encryption failed")));
      encrypted.emplace_back(p);
      return inner(p);
    };
    auto summary = sync_filesystem_to_index(index_, kConfig, src_.string(), {}, encrypt);
    if (fail_at > kFiles) {
      ASSERT_TRUE(summary);
      EXPECT_EQ(summary->new_files, kFiles);
    } else {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().message(), "Encryption failed");
    }
    // Paths were recorded in walk order, while the rows are listed in path order.
    std::sort(encrypted.begin(), encrypted.end());
    EXPECT_EQ(row_paths(), encrypted);
  }
}

// The rows are written a batch at a time beside the walk. A batch the index refuses ends the
// scan with the index's error, never with a summary; it keeps the batches before it and its
// own rows before the refused one (a batch goes in path order), and nothing after it is
// written. The next scan writes the rest.
TEST_F(FilesystemScanTest, ARefusedRowEndsTheScanAndNothingAfterItsBatchIsWritten) {
  // Two full batches and a short third one, so that there is work left after the refused batch.
  constexpr std::size_t kFiles = 2 * kScanRowBatch + 100;
  for (std::size_t i = 0; i < kFiles; ++i) write("many/f" + std::to_string(i) + ".txt");
  // The walk's order, which the batches follow: the refused row is early in the second.
  std::vector<std::string> walked;
  DirectoryWalk walk(src_.string(), true);
  while (auto entry = walk.next())
    if (entry->has_value() && (*entry)->type == WalkEntry::Type::File) walked.push_back((*entry)->path);
  ASSERT_EQ(walked.size(), kFiles);
  const std::string refused = walked[kScanRowBatch + 10];
  {
    // A second connection to the same database file installs the trigger, and is closed again
    // before the scan begins.
    auto c = sqlite::Connection::open((dir_ / "data/local_index.db").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path = '" + refused +
                           "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  }

  auto summary = sync_filesystem_to_index(index_, kConfig, src_.string(), {}, test::aes_gcm_path_encryptor());
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "SQLite error: refused by the test");
  std::vector<std::string> expected(walked.begin(), walked.begin() + kScanRowBatch);
  // From the second batch only paths that sort before the refused one are kept. The comparison is
  // by text, not by number: f1000 comes before f99.
  for (std::size_t i = kScanRowBatch; i < 2 * kScanRowBatch; ++i)
    if (walked[i] < refused) expected.push_back(walked[i]);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(row_paths(), expected);

  {
    auto c = sqlite::Connection::open((dir_ / "data/local_index.db").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("DROP TRIGGER refuse"));
  }
  auto again = scan();
  // The rows kept by the failed scan count as unchanged, and only the rest is new, so no file is
  // lost or stored twice.
  EXPECT_EQ(again.new_files, kFiles - expected.size());
  EXPECT_EQ(again.unchanged, expected.size());
  EXPECT_EQ(row_paths().size(), kFiles);
}

}  // namespace
}  // namespace vm
