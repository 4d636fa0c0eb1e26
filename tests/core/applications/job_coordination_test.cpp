/*
 * Checks how one coordinator shares time between backups and collections: a configuration has one
 * backup at a time, a collection waits for running backups while holding new ones back, and a stop
 * token ends either wait. A job lasts as long as its lease, so the tests end one by destroying or
 * overwriting the lease. Blocking calls run through std::async, and a future not ready after 100
 * ms counts as still waiting.
 */
#include "applications/job_coordination.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vm {
namespace {

using namespace std::chrono_literals;

const Uuid kDocs = Uuid::new_v4();
const Uuid kPhotos = Uuid::new_v4();

// The collector thread has announced itself: only then is a later backup sure to be held.
void await_announcement(const JobCoordinator& jobs) {
  // Gives up after 5000 sleeps of 1 ms, about five seconds. A failed ASSERT leaves this helper but
  // not the test that called it.
  for (int i = 0; i < 5000 && !jobs.collection_announced(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(jobs.collection_announced());
}

TEST(JobCoordination, OneBackupPerConfigurationAtATime) {
  JobCoordinator jobs;
  auto first = jobs.begin_backup(kDocs);
  ASSERT_TRUE(first.has_value());
  auto again = jobs.begin_backup(kDocs);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Validation error: A backup of this configuration is already running");
  EXPECT_TRUE(jobs.begin_backup(kPhotos).has_value()) << "another configuration is not held back";
  EXPECT_TRUE(jobs.backup_running(kDocs));

  { auto moved = std::move(*first); }
  // The lease moved into a local that died at the closing brace, so the configuration is free
  // although `first` still has a value.
  EXPECT_FALSE(jobs.backup_running(kDocs));
  EXPECT_TRUE(jobs.begin_backup(kDocs).has_value());
}

TEST(JobCoordination, CollectionWaitsForBackupsAndHoldsNewOnesBack) {
  JobCoordinator jobs;
  auto running = jobs.begin_backup(kDocs);
  ASSERT_TRUE(running.has_value());

  std::promise<void> collecting, release;
  auto collector = std::async(std::launch::async, [&] {
    auto lease = jobs.begin_collection();
    collecting.set_value();
    release.get_future().wait();
  });
  auto collected = collecting.get_future();
  await_announcement(jobs);
  EXPECT_EQ(collected.wait_for(100ms), std::future_status::timeout) << "a backup still runs";

  std::atomic<bool> started{false};
  auto later = std::async(std::launch::async, [&] {
    auto lease = jobs.begin_backup(kPhotos);
    started = lease.has_value();
  });
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout) << "a waiting collection holds new backups back";

  // Assigning an error destroys the lease held in `running`, which lets the collection start.
  running = std::unexpected(StorageError::internal("done"));
  EXPECT_EQ(collected.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout) << "the collection runs";
  release.set_value();
  collector.get();
  EXPECT_EQ(later.wait_for(5s), std::future_status::ready);
  later.get();
  EXPECT_TRUE(started);
}

TEST(JobCoordination, AStopEndsEitherWait) {
  JobCoordinator jobs;
  auto running = jobs.begin_backup(kDocs);
  std::stop_source stop_collection;
  auto collector =
      std::async(std::launch::async, [&] { return jobs.begin_collection(stop_collection.get_token()).has_value(); });
  await_announcement(jobs);
  std::stop_source stop_backup;
  auto held = std::async(std::launch::async, [&] { return jobs.begin_backup(kPhotos, stop_backup.get_token()); });
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);

  stop_backup.request_stop();
  auto cancelled = held.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().to_string(), "Internal error: Backup cancelled before it started");

  // `running` is still held, so the stop is what ends the collector's wait, without a lease.
  stop_collection.request_stop();
  EXPECT_FALSE(collector.get());
  EXPECT_TRUE(jobs.begin_backup(kPhotos).has_value()) << "a withdrawn collection holds nothing back";
}

}  // namespace
}  // namespace vm
