// The local clean-up, at the end of real jobs and on its own over the rows they left.
#include "applications/backup/cleanup.h"

#include <gtest/gtest.h>

#include <atomic>

#include "backup_fixture.h"
#include "domain/encrypted_name.h"
#include "log/log.h"

namespace vm::test {
namespace {

using R = api::BackupResult;
// Zero days makes a file eligible as soon as it has been backed up, so the deletion can be checked
// in the same run.
const api::CleanupType kRightAway = api::CleanupType::days_after_last_backup(0);

TEST_F(BackupTest, CleanupDeletesWhatTheJobBackedUpAndRecordsIt) {
  auto cleaning = setup.add_config(source, storage_id, kRightAway, {}, "Inbox");
  auto a = write("a.txt", "alpha");
  auto b = write("sub/b.bin", random_text(kChunk + 3, 8));
  auto records = run_config(cleaning);

  // Guards the `size() - 2` below, which would wrap around on a shorter list. The clean-up record
  // comes last, straight after the job's own completion record.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2].as<R::Completed>().total_files, 2u);
  // Two files and the sum of their sizes on disk: 5 bytes of "alpha" plus the kChunk + 3 of b.bin.
  EXPECT_EQ(records.back().as<R::CleanupCompleted>(), (R::CleanupCompleted{2, 5 + kChunk + 3}));
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_TRUE(std::filesystem::is_directory(source / "sub")) << "folders stay";
  auto log = setup.service().backup_jobs(setup.user()).at(0).cleanup_log;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].size, 5);
  // The service's log identifies a file by a keyed index of its full path, so the test derives the
  // same index to tell which file the entry stands for.
  auto blind = compute_blind_index(a.string(), setup.keys().index_key);
  EXPECT_EQ(log[0].blind_index, ServiceBytes(blind.begin(), blind.end()));
  EXPECT_EQ(log[1].size, static_cast<std::int64_t>(kChunk + 3));
}

TEST_F(BackupTest, CleanupKeepsFilesThatChangedOrLieOutsideTheSourceFolder) {
  auto cleaning = setup.add_config(source, storage_id, kRightAway, {}, "Inbox");
  auto a = write("a.txt", "alpha");
  auto b = write("b.txt", "beta");
  auto outside = dir / "outside.txt";
  write_file(outside, "not ours to delete");
  std::filesystem::create_symlink(outside, source / "c-link.txt");

  std::atomic<int> built = 0;  // the workers build their adaptors at once
  BackupOptions options{.storage_factory = [&](const api::StorageCredentials&, const Uuid&,
                                               bool) -> StorageResult<std::unique_ptr<StoragePort>> {
    // a has been backed up when b's adaptor is built; it changes before the clean-up.
    if (++built == 2) write_file(a, "alpha, edited");
    // Each call returns a real adaptor over the same store, so the hook alters nothing but the
    // source file.
    return std::unique_ptr<StoragePort>(std::make_unique<LocalFsStorageAdaptor>(store));
  }};
  auto records = run_config(cleaning, options);

  // Just b.txt goes, with its 4 bytes. By now a.txt has grown from 5 to 13 bytes, and deleting it
  // would lose an edit that no backup holds.
  EXPECT_EQ(records.back().as<R::CleanupCompleted>(), (R::CleanupCompleted{1, 4}));
  EXPECT_EQ(read_file(a), "alpha, edited");
  EXPECT_FALSE(std::filesystem::exists(b));
  // Neither the link nor the file it points to may go, although the link itself lies inside the
  // source folder.
  EXPECT_EQ(read_file(outside), "not ours to delete");
  EXPECT_TRUE(std::filesystem::is_symlink(source / "c-link.txt"));
}

TEST_F(BackupTest, GoneFilesCountAsFreedAndAFailedRecordLeavesTheDeletionsCounted) {
  auto a = write("a.txt", "alpha");
  auto b = write("b.txt", "beta!");
  // This run leaves the files in place, so the rows it wrote can be handed to the clean-up
  // directly, under conditions the test sets.
  run();
  auto job = Uuid::parse_hyphenated(only_job().id).value();
  auto cleanup = [&] {
    return cleanup_backed_up_files(config_id, job, kRightAway, setup.index(), setup.services().backup_job_api,
                                   setup.keys(), source.string());
  };

  std::filesystem::remove(a);
  setup.service().http().add_fault("POST", "/api/backup_job/cleanup/log",
                                   {.status = 500, .body = R"({"type":"Internal"})"});
  // The capture has to exist before the first clean-up, because that call's messages are the ones
  // checked.
  log::ScopedCapture log;
  // The one deletion is b.txt, but the bytes are 5 + 5, since the absent a.txt still counts as
  // freed. The 500 from the log call changes neither number.
  EXPECT_EQ(cleanup(), (CleanupResult{1, 10}));
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_TRUE(log.contains("File already absent during cleanup"));
  EXPECT_TRUE(log.contains("Failed to log cleanup files to server job_id=" + job.to_string()));

  // Empties the request log, so that the count of log calls below covers the second clean-up
  // alone.
  setup.service().http().clear_log();
  // The rows outlast the first pass: nothing is left to delete, yet their 5 + 5 bytes are reported
  // again.
  EXPECT_EQ(cleanup(), (CleanupResult{0, 10})) << "both gone now";
  EXPECT_EQ(calls("/api/backup_job/cleanup/log"), 0u) << "nothing to record";
  // The same rows give 0 bytes here instead of 10, because without a clean-up they are not
  // counted.
  EXPECT_EQ(cleanup_backed_up_files(config_id, job, api::CleanupType::no_cleanup(), setup.index(),
                                    setup.services().backup_job_api, setup.keys(), source.string()),
            (CleanupResult{0, 0}));
}

}  // namespace
}  // namespace vm::test
