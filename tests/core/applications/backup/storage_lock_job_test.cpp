// The backup job and its lock on the storage: a job that loses its lock registers nothing
// more and fails what is not done, and a job that waits for a collection says so on its
// progress queue and can be stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "applications/backup/backup_job.h"
#include "applications/storage_lock.h"
#include "backup_fixture.h"
#include "domain/hash.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;
using api::BackupResult;

// Builds the storage key of a chunk: the user's id, a slash and the hex SHA-256 of the content. It
// matches a file's key when the whole file is one chunk, as with the 1000-byte files here.
std::string chunk_key_of(const Uuid& user, std::string_view content) {
  return user.to_string() + "/" + hex_encode(sha256(as_bytes(content)));
}

// Waits (five seconds at most) until `done` holds.
template <class Done>
bool eventually(Done done) {
  // The condition is tested once more after the loop, so it may be called again after it has held
  // and should have no side effects.
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

class StorageLockJob : public BackupTest {};

TEST_F(StorageLockJob, AJobThatLosesItsLockRegistersNothingMoreAndFailsEveryFileNotDone) {
  const std::string a = random_text(1000, 1), b = random_text(1000, 2), c = random_text(1000, 3);
  auto file_a = write("a.txt", a);
  auto file_b = write("b.txt", b);
  auto file_c = write("c.txt", c);
  // Stands in for the computer's boot clock. It is atomic because the storage script advances it
  // while the lock's refresher reads it.
  std::atomic<BootClock::rep> elapsed{BootClock::now().time_since_epoch().count()};
  std::atomic<int> refused{0};
  const std::string b_key = chunk_key_of(setup.user_id(), b);
  std::atomic<bool> jumped{false};
  // Once the job holds its lock, every renewal is refused; when the job comes to b's chunk,
  // 26 minutes have passed on this computer's clock (the limit is 30 less 5).
  auto options = scripted([&](FaultyStorage::Op op, std::string_view key) -> std::optional<StorageError> {
    // Counts puts of the lock, the first included: that one sees 0 and passes, the second sees 1
    // and is refused. A value above 1 therefore means that a renewal was refused.
    if (op == FaultyStorage::Op::Put && is_storage_lock_key(key) && refused++ > 0)
      return StorageError::network("no route to the storage");
    // The exchange lets the first operation on b's key move the clock and later ones pass.
    if (std::string(key) == b_key && !jumped.exchange(true)) {
      // Six minutes make a renewal due (every 5) but stay under the limit of 25. The refusal has
      // to happen before the next 20 minutes are added, because its error text is part of the
      // reason expected below.
      elapsed += std::chrono::nanoseconds(6min).count();
      EXPECT_TRUE(eventually([&] { return refused > 1; })) << "the refresher tried and was refused";
      elapsed += std::chrono::nanoseconds(20min).count();
    }
    return std::nullopt;
  });
  // With one file at a time, a is finished before b is touched and c has not begun when the lock
  // is lost.
  options.files_in_flight = 1;
  options.storage_locks = {.stale_after = 30min, .refresh_every = 5min, .elapsed = [&] {
                             return BootClock::time_point(BootClock::duration(elapsed.load()));
                           }};

  auto records = run(std::move(options));

  const std::string lost = "Internal error: " + lock_not_kept_message("Network error: no route to the storage");
  std::vector<std::string> outcomes;
  for (const auto& r : records) {
    if (r.is<BackupResult::FileCompleted>())
      outcomes.push_back("done " + r.as<BackupResult::FileCompleted>().file_path);
    if (r.is<BackupResult::FileFailed>()) {
      outcomes.push_back("failed " + r.as<BackupResult::FileFailed>().file_path);
      EXPECT_EQ(r.as<BackupResult::FileFailed>().reason, lost);
    }
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"done " + file_a.string(), "failed " + file_b.string(),
                                                "failed " + file_c.string()}));
  ASSERT_TRUE(records.back().is<BackupResult::Failed>());
  EXPECT_EQ(records.back().as<BackupResult::Failed>().reason, lost);
  EXPECT_EQ(calls("/api/chunk/create"), 1u) << "a's chunk only: nothing registered once the lock was lost";
  EXPECT_EQ(check(file_a), "");
  EXPECT_FALSE(marked(file_b));
  EXPECT_FALSE(marked(file_c));
  EXPECT_EQ(only_job().status, "failed");
  // The script refuses puts of the lock, not its removal, so the job can still clean up after
  // itself.
  EXPECT_TRUE(storage.list_entries(storage_lock_prefix(setup.user_id())).value().empty()) << "its lock is removed";
}

TEST_F(StorageLockJob, AJobWaitingForACollectionSaysWhenItsLockWasRenewedOnThisComputersClockAndStops) {
  write("a.txt", "alpha");
  auto shared = std::make_shared<LocalFsStorageAdaptor>(store);
  // The collection's computer runs a day behind; the backup's a day ahead.
  auto collection = acquire_collection_lock(shared, setup.user_id(),
                                            {.clock = [] { return std::chrono::system_clock::now() - 24h; }});
  ASSERT_TRUE(collection) << collection.error().to_string();
  // Both clocks are shifted from this moment. If it is noon on the 10th, the collection's computer
  // reads noon on the 9th and the backup should show noon on the 11th.
  const auto written = std::chrono::system_clock::now();

  std::stop_source stop;
  BackupOptions options{
      .storage_locks = {.wait_poll = 10ms, .clock = [] { return std::chrono::system_clock::now() + 24h; }},
      .stop = stop.get_token()};
  auto progress =
      start_backup_job(setup.services(), setup.dek(), setup.keys(), setup.device_id(), config_id, std::move(options));
  // Should the job never say it waits, it is stopped all the same.
  std::jthread watchdog([&](std::stop_token done) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock hold(mutex);
    // Nobody notifies this variable, so the wait ends after 20 seconds or when the jthread's
    // destructor requests a stop. Both return false; the second check tells them apart, so a
    // finished test does not wait out the time.
    if (!never.wait_for(hold, done, 20s, [] { return false; }) && !done.stop_requested()) stop.request_stop();
  });
  std::vector<std::string> kinds;
  std::optional<DateTime> shown;
  int waits = 0;
  while (auto record = progress.receive()) {
    // Takes the record's name from its JSON: in {"ConfigLoaded" the name starts at position 2 and
    // the next quote is at 14, which gives 12 characters.
    kinds.push_back(json::to_json(*record).substr(2, json::to_json(*record).find('"', 2) - 2));
    if (auto* waiting = std::get_if<BackupResult::WaitingForCollection>(&record->value)) {
      shown = waiting->lock_renewed_at;
      // Stopping at the third notice shows that the job repeats it while it waits.
      if (++waits == 3) stop.request_stop();
    }
    if (auto* failed = std::get_if<BackupResult::Failed>(&record->value)) {
      EXPECT_EQ(failed->reason, "Internal error: Backup cancelled before it started");
    }
  }
  ASSERT_TRUE(shown);
  EXPECT_LT(std::chrono::abs(shown->to_time_point() - (written + 24h)), 5s)
      << "its renewal a moment ago, on the backup's clock";
  // Guards the slice of the first four names below.
  ASSERT_GE(kinds.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 4),
            (std::vector<std::string>{"ConfigLoaded", "IndexUpdated", "CandidatesFound", "WaitingForCollection"}));
  EXPECT_EQ(kinds.back(), "Failed");
  EXPECT_TRUE(setup.service().backup_jobs(setup.user()).empty()) << "no job opened while it waited";
  // The collection's lock is still held here, so a count of 1 means the stopped backup left none
  // of its own.
  EXPECT_EQ(storage.list_entries(storage_lock_prefix(setup.user_id())).value().size(), 1u)
      << "only the collection's lock is left";
}

}  // namespace
}  // namespace vm::test
