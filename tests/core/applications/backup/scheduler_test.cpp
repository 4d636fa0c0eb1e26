// The automatic-backup loop and its cycle, with real jobs against the service double.
#include "applications/backup/scheduler.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api_types/date_time.h"
#include "applications/storage_lock.h"
#include "backup_fixture.h"
#include "log/log.h"

namespace vm::test {
namespace {

using E = api::SchedulerEvent;
using namespace std::chrono_literals;

// Picks out one target's messages in the order they were recorded, so the tests can compare whole
// sequences and see that nothing else was logged. The const_cast is there because the log is taken
// by const reference, while the capture objects the tests pass are not const themselves.
std::vector<std::string> lines_of(const log::ScopedCapture& log, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : const_cast<log::ScopedCapture&>(log).sink().records())
    if (r.target == target) out.push_back(r.message);
  return out;
}
// Compared for equality with each record's target. If the scheduler logged under another name,
// lines_of would return an empty list and the log expectations below would fail.
const std::string kTarget = "vaultmere_core::applications::backup::scheduler";

class Scheduler : public BackupTest {
 protected:
  // Runs one cycle on the test's own thread and returns its events. Nothing reads the queue until
  // the cycle has returned, so the events of a single cycle have to fit in
  // kSchedulerEventQueueCapacity.
  std::vector<E> cycle() {
    Channel<E> channel(kSchedulerEventQueueCapacity);
    run_backup_cycle(setup.services(), setup.dek(), setup.keys(), channel.sender, setup.device_id(),
                     BackupSetup::kPhysicalDeviceId);
    // Replacing the sender with an empty one closes the sending side. Without it the loop below
    // would wait for a further event after draining the queue, instead of ending.
    channel.sender = Sender<E>();
    std::vector<E> sent;
    while (auto e = channel.receiver.receive()) sent.push_back(*e);
    return sent;
  }

  // A running loop whose events arrive on `events`.
  std::unique_ptr<SchedulerHandle> start(SchedulerConfig settings, std::chrono::nanoseconds minimum) {
    Channel<E> channel(kSchedulerEventQueueCapacity);
    // The receiver stays in the fixture while the sender moves into the loop. Once the loop has
    // ended no sender is left, and receive() returns empty; the tests use that to show that
    // nothing more was sent.
    loop_events = std::move(channel.receiver);
    return SchedulerHandle::start({.services = setup.services(),
                                   .physical_device_id = std::string(BackupSetup::kPhysicalDeviceId),
                                   .settings = nullptr,
                                   .events = std::move(channel.sender),
                                   .dek = setup.dek().clone(),
                                   .derived_keys = setup.keys().clone(),
                                   .device_id = setup.device_id(),
                                   .minimum_interval = minimum},
                                  settings);
  }
  // Blocks until the loop sends something. If the loop has ended, the failure is recorded without
  // leaving the test, and a default event is returned for the caller's own checks.
  E next_event() {
    auto e = loop_events.receive();
    EXPECT_TRUE(e.has_value()) << "the loop ended";
    return e ? *e : E{};
  }

  Receiver<E> loop_events;
};

// Three configurations exist: the fixture's own, which has an unfinished job, Photos, and one
// switched off. The log counts 2 active ones, so the paused one is left out before the skip is
// decided.
TEST_F(Scheduler, ACycleBacksUpActiveConfigurationsInOrderAndSkipsUnfinishedOnes) {
  auto photos_dir = dir / "photos";
  auto photo = photos_dir / "p.jpg";
  write_file(photo, random_text(3000, 9));
  auto photos = setup.add_config(photos_dir, storage_id, {}, {}, "Photos");
  auto paused = setup.add_config(dir / "paused", storage_id, {}, {}, "Paused");
  ASSERT_TRUE(setup.services().backup_config_api.toggle_active({.id = paused, .is_active = false}));
  // A job started at the service's present time and not finished makes the cycle treat the
  // fixture's configuration as already being backed up.
  setup.service().seed_backup_job(setup.user(),
                                  {.backup_config_id = config_id.to_string(), .started_at = setup.service().now()});

  log::ScopedCapture log;
  auto sent = cycle();
  // A configuration with a job in progress is skipped without a BackupStarting event. The test
  // below shows the other order, where the skip is found out after the start was announced.
  EXPECT_EQ(sent, (std::vector<E>{{E::BackupSkipped{config_id, "Backup already in progress"}},
                                  {E::BackupStarting{photos, "Photos"}},
                                  {E::BackupCompleted{photos}}}));
  EXPECT_EQ(setup.check_backed_up(photos, photo, storage), "");
  EXPECT_EQ(lines_of(log, kTarget),
            (std::vector<std::string>{
                "Scheduler: starting backup cycle", "Scheduler: found 2 active config(s), running backups sequentially",
                "Scheduler: skipping config " + config_id.to_string() + " (backup already in progress)",
                "Scheduler: backup completed for config " + photos.to_string(), "Scheduler: backup cycle finished"}));
}

TEST_F(Scheduler, ACollectionElsewhereSkipsAScheduledBackupWhileABackupStartedByHandWaitsForIt) {
  auto file = write("a.txt", "alpha");
  // The lock is taken through a separate adaptor on the same directory, so the cycle meets it as
  // it would meet a collection running elsewhere.
  auto collection = acquire_collection_lock(std::make_shared<LocalFsStorageAdaptor>(store), setup.user_id());
  ASSERT_TRUE(collection) << collection.error().to_string();

  EXPECT_EQ(cycle(),
            (std::vector<E>{{E::BackupStarting{config_id, "Documents"}},
                            {E::BackupSkipped{config_id, "A garbage collection is running on this storage"}}}));
  EXPECT_TRUE(setup.service().backup_jobs(setup.user()).empty()) << "no job was opened for a skipped run";

  log::ScopedCapture log;
  // A short poll lets the waiting job notice the release within about 10 ms.
  BackupOptions by_hand{.storage_locks = {.wait_poll = 10ms}};
  // This run blocks while the collection holds its lock, so it needs its own thread; the test
  // thread has to stay free to release the lock.
  auto records = std::async(std::launch::async, [&] { return run(by_hand); });
  for (int i = 0; i < 5000 && !log.contains("Waiting for a garbage collection on the storage to finish"); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(log.contains("Waiting for a garbage collection on the storage to finish"));
  // 50 ms covers several 10 ms polls, so the run is shown to keep waiting and not merely to be
  // slow in starting.
  EXPECT_EQ(records.wait_for(50ms), std::future_status::timeout);
  // The release has to come before records.get(), which would otherwise wait for a job that is
  // itself waiting for this lock.
  collection->reset();
  EXPECT_EQ(kinds(records.get()).back(), "CleanupCompleted");
  EXPECT_EQ(check(file), "");
}

TEST_F(Scheduler, ACycleWithNothingToBackUpOrNoListSendsNoEvent) {
  ASSERT_TRUE(setup.services().backup_config_api.toggle_active({.id = config_id, .is_active = false}));
  log::ScopedCapture log;
  EXPECT_TRUE(cycle().empty());
  // The second cycle cannot get its list. The failure goes to the log alone, so a listener on the
  // events sees the same as for an empty list.
  setup.service().http().add_fault("POST", "/api/backup_config/list_config_with_storage",
                                   {.status = 500, .body = R"({"type":"Internal"})"});
  EXPECT_TRUE(cycle().empty());
  EXPECT_EQ(lines_of(log, kTarget),
            (std::vector<std::string>{
                "Scheduler: starting backup cycle", "Scheduler: no active backup configs found, skipping cycle",
                "Scheduler: starting backup cycle",
                "Scheduler: failed to list backup configs: Something went wrong. Please try again."}));
}

TEST_F(Scheduler, AFailedJobEndsWithTheFixedReasonAndAnUnansweredCheckStillBacksUp) {
  write("a.txt", "alpha");
  // Losing the answer to the resumable check is logged, and the cycle goes on to the backup. The
  // fault on the next line is the one that makes the job itself fail.
  setup.service().http().add_fault("POST", "/api/backup_job/resumable", {.kind = Fault::Kind::Drop});
  setup.service().http().add_fault("POST", "/api/backup_config/get", {.status = 500, .body = R"({"type":"Internal"})"});
  log::ScopedCapture log;
  auto sent = cycle();
  // The event carries a fixed text; the actual error appears in the log line checked below.
  EXPECT_EQ(sent, (std::vector<E>{{E::BackupStarting{config_id, "Documents"}},
                                  {E::BackupFailed{config_id, "Backup failed"}}}));
  auto lines = lines_of(log, kTarget);
  // Stops the test here if lines are missing, since the checks below index into the list.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[2].starts_with("Scheduler: failed to check resumable job for " + config_id.to_string() + ": "));
  EXPECT_EQ(lines[3], "Scheduler: backup failed for config " + config_id.to_string() +
                          ": Internal error: Something went wrong. Please try again.");
}

TEST_F(Scheduler, CancellingBeforeTheIntervalAnnouncesOnceAndRunsNoCycle) {
  log::ScopedCapture log;
  // Taken before the loop starts, so that the announced time must lie between this moment plus an
  // hour and the later reading plus an hour. A timestamp cut to whole seconds could fall below the
  // lower bound.
  auto before = std::chrono::system_clock::now();
  auto handle = start(scheduler_config_for_minutes(60), 1min);
  auto announced = next_event();
  handle->stop();
  EXPECT_FALSE(loop_events.receive().has_value()) << "exactly one announcement";

  auto at = DateTime::parse_rfc3339(std::get<E::NextBackupAt>(announced.value).timestamp);
  ASSERT_TRUE(at);
  EXPECT_GE(at->to_time_point(), before + 1h);
  EXPECT_LE(at->to_time_point(), std::chrono::system_clock::now() + 1h);
  EXPECT_TRUE(std::get<E::NextBackupAt>(announced.value).timestamp.ends_with("+00:00"));
  EXPECT_EQ(lines_of(log, kTarget),
            (std::vector<std::string>{"Auto-backup scheduler started", "Scheduler cancelled during sleep",
                                      "Auto-backup scheduler stopped"}));
  EXPECT_EQ(calls("/api/backup_config/list_config_with_storage"), 0u);
}

TEST_F(Scheduler, AZeroIntervalWaitsTheMinimumBeforeEveryCycle) {
  write("a.txt", "alpha");
  auto started = std::chrono::steady_clock::now();
  // An interval of 0 is raised to the minimum of 300 ms, which keeps the loop from running cycles
  // back to back.
  auto handle = start({.enabled = true, .interval_seconds = 0}, 300ms);
  auto first = next_event();
  ASSERT_TRUE(std::holds_alternative<E::NextBackupAt>(first.value));
  EXPECT_EQ(next_event(), (E{E::BackupStarting{config_id, "Documents"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "the first cycle waits a whole interval";
  EXPECT_EQ(next_event(), (E{E::BackupCompleted{config_id}}));
  auto second = next_event();
  ASSERT_TRUE(std::holds_alternative<E::NextBackupAt>(second.value));
  EXPECT_EQ(next_event(), (E{E::BackupStarting{config_id, "Documents"}}));
  handle->stop();
  // A second cycle has started by now and yet there is one job, because a run that finds nothing
  // new leaves none behind.
  EXPECT_EQ(setup.service().backup_jobs(setup.user()).size(), 1u) << "the second cycle found nothing new";
}

TEST_F(Scheduler, AStopDuringACycleWaitsForItThenEndsAtTheNextWait) {
  write("a.txt", "alpha");
  // The delay holds the job open for 400 ms after BackupStarting, so the stop below arrives while
  // the cycle is still running.
  setup.service().http().add_fault("POST", "/api/backup_config/get", {.kind = Fault::Kind::Delay, .delay = 400ms});
  log::ScopedCapture log;
  // Long enough that the wait after the cycle cannot elapse before it sees the stop.
  auto handle = start({.enabled = true, .interval_seconds = 0}, 1s);
  next_event();
  EXPECT_EQ(next_event(), (E{E::BackupStarting{config_id, "Documents"}}));
  // The stop runs on another thread so that this one can go on reading events while the cycle
  // finishes.
  auto stopping = std::async(std::launch::async, [&] { handle->stop(); });
  EXPECT_EQ(next_event(), (E{E::BackupCompleted{config_id}})) << "the cycle goes on to its end";
  // The loop announces its next time even though a stop is pending, because it notices the stop in
  // the wait that follows the announcement.
  EXPECT_TRUE(std::holds_alternative<E::NextBackupAt>(next_event().value));
  stopping.get();
  EXPECT_FALSE(loop_events.receive().has_value());
  auto lines = lines_of(log, kTarget);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"Scheduler cancelled during sleep", "Auto-backup scheduler stopped"}));
}

TEST_F(Scheduler, SwitchedOffItWaitsWithoutAnnouncing) {
  log::ScopedCapture log;
  auto handle = start({.enabled = false, .interval_seconds = 60}, 0ns);
  // Gives the loop time to reach its disabled wait before the stop.
  std::this_thread::sleep_for(50ms);
  handle->stop();
  EXPECT_FALSE(loop_events.receive().has_value());
  EXPECT_EQ(lines_of(log, kTarget),
            (std::vector<std::string>{"Auto-backup scheduler started", "Scheduler cancelled while disabled",
                                      "Auto-backup scheduler stopped"}));
}

TEST(SchedulerTimes, TheAnnouncedTimeAndTheIntervalOfTheUsersMinutes) {
  auto at = std::chrono::sys_days(std::chrono::year{2025} / 3 / 7) + 14h + 5min + 9s;
  auto hour = scheduler_config_for_minutes(60);
  EXPECT_EQ(next_backup_timestamp(at, hour), "2025-03-07T15:05:09+00:00");
  EXPECT_EQ(next_backup_timestamp(at + 500ms, hour), "2025-03-07T15:05:09.500+00:00");
  // Times 1000 this is 9,223,372,036,854,776,000, just above the largest signed 64-bit number, so
  // the interval does not fit a span of milliseconds.
  SchedulerConfig beyond_span{.enabled = true, .interval_seconds = 9'223'372'036'854'776};
  EXPECT_EQ(next_backup_timestamp(at, beyond_span), "2025-03-07T15:05:09+00:00") << "an hour stands in";
  // One second less does fit in milliseconds, but the resulting date does not fit in 64-bit
  // nanoseconds since 1970. The result is held at the last such instant.
  SchedulerConfig beyond_dates{.enabled = true, .interval_seconds = 9'223'372'036'854'775};
  EXPECT_EQ(next_backup_timestamp(at, beyond_dates), "2262-04-11T23:47:16.854775807+00:00");

  EXPECT_EQ(scheduler_config_for_minutes(0).interval_seconds, 0u);
  EXPECT_EQ(scheduler_config_for_minutes(1440).interval_seconds, 86'400u);
  // Multiplying by 60 would wrap around, so the seconds stay at the largest value instead of
  // becoming a wrong, smaller interval.
  EXPECT_EQ(scheduler_config_for_minutes(std::numeric_limits<std::uint64_t>::max()).interval_seconds,
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace vm::test
