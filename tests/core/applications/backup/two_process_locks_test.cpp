// Backups and collections of one account in two real processes against one storage, with
// the real job and collection code, where their locks meet the faults of the world: the two
// computers' clocks hours apart either way, and a backup whose lock can no longer be renewed.
// Every file a process reported backed up restores bit for bit.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <thread>

#include "applications/gc/garbage_collection.h"
#include "applications/job_coordination.h"
#include "applications/storage_lock.h"
#include "backup_fixture.h"
#include "runtime/detached.h"
#include "support/backup/backup_world.h"
#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr auto kStale = 6s;
constexpr auto kRefresh = 300ms;

// The child: "clock" moves this computer's clock by that many seconds; "refuse=1" refuses
// every renewal of the backup's lock and slows its chunk look-ups by "slow" milliseconds;
// "backup=1" runs the configuration's backup job (its records as JSON lines); then up to
// "collect" collections are tried, a little apart, until one is not turned away.
int lock_clock_child(const std::string& input) {
  auto session = open_child_session(input);
  if (!session) return 3;
  auto& v = session->values;
  const Clock::duration shift = std::chrono::seconds(std::stoll(v["clock"]));
  StorageLockSettings locks{.stale_after = kStale, .refresh_every = kRefresh, .wait_poll = 50ms, .clock = [shift] {
                              return Clock::now() + shift;
                            }};
  if (v["backup"] == "1") {
    BackupOptions options{.storage_locks = locks};
    if (v["refuse"] == "1") {
      auto slow = std::chrono::milliseconds(std::stoi(v["slow"]));
      auto puts = std::make_shared<std::atomic<int>>(0);
      options.files_in_flight = 1;
      options.storage_factory = [slow, puts](const api::StorageCredentials& credentials, const Uuid& storage_id,
                                             bool restored) -> StorageResult<std::unique_ptr<StoragePort>> {
        auto inner = default_storage_factory()(credentials, storage_id, restored);
        if (!inner) return inner;
        return std::make_unique<FaultyStorage>(
            std::shared_ptr<const StoragePort>(std::move(*inner)),
            [slow, puts](FaultyStorage::Op op, std::string_view key) -> std::optional<StorageError> {
              if (is_storage_lock_key(key)) {
                if (op == FaultyStorage::Op::Put && (*puts)++ > 0)
                  return StorageError::network("lock renewals refused");
              } else if (op == FaultyStorage::Op::Exists) {
                std::this_thread::sleep_for(slow);
              }
              return std::nullopt;
            });
      };
    }
    auto progress =
        start_backup_job(session->services, session->dek, session->keys, *Uuid::parse_hyphenated(v["device"]),
                         *Uuid::parse_hyphenated(v["config"]), std::move(options));
    while (auto record = progress.receive()) std::cout << json::to_json(*record) << std::endl;
    wait_for_detached_tasks(std::chrono::seconds(30));
  }
  for (int i = 0, tries = std::stoi(v["collect"]); i < tries; ++i) {
    auto summary = run_garbage_collection_core(
        session->services, session->dek,
        []() -> StorageResult<BackupPause> {
          auto lease = JobCoordinator::process().begin_collection();
          if (!lease) return std::unexpected(StorageError::internal("stopped"));
          return BackupPause(std::make_shared<JobCoordinator::CollectionLease>(std::move(*lease)));
        },
        default_storage_factory(), locks);
    bool busy = !summary && summary.error().message() == kStorageBusyForCollection;
    std::cout << (summary ? "gc ok deleted=" + std::to_string(summary->chunks_deleted)
                  : busy  ? std::string("gc busy")
                          : "gc error " + summary.error().to_string())
              << std::endl;
    if (!busy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 29 * i));
  }
  return 0;
}

const ChildRole kLockClockWorker("lock-clock-worker", lock_clock_child);

// What one side's process reported.
struct Reported {
  std::vector<api::BackupResult> records;
  std::vector<std::string> collections;
};

class TwoProcessLocks : public ::testing::Test {
 protected:
  struct Side {
    BackupConfigRef config;
    fs::path index;
    std::map<std::string, std::string> files;  // name -> content, in the source
    std::set<std::string> reported;            // paths a run reported backed up
  };

  TwoProcessLocks() {
    world.setup().extend_session(24h * 365 * 10);
    fs::create_directories(dir / "store");
    storage = world.add_local_storage(dir / "store");
    for (int s = 0; s < 2; ++s) {
      fs::path source = dir / ("source-" + std::to_string(s));
      fs::create_directories(source);
      fs::create_directories(dir / ("data-" + std::to_string(s)));
      sides[s].config = {world.add_config(storage, source.string()), storage, source.string()};
      sides[s].index = dir / ("data-" + std::to_string(s)) / "local_index.db";
    }
  }

  ChildProcess start(int s, Clock::duration shift, bool backup, int collect, std::string more = {}) {
    return ChildProcess::start(
        "lock-clock-worker",
        world.setup().child_input(sides[s].config.config_id) + "index=" + sides[s].index.string() +
            "\nbackup=" + (backup ? "1" : "0") + "\ncollect=" + std::to_string(collect) +
            "\nclock=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(shift).count()) + "\n" + more);
  }

  // Reads the child's lines into `run` until one begins with `until` (to its end: "").
  void read(ChildProcess& child, int s, Reported& run, std::string_view until = {}) {
    while (auto line = child.read_line()) {
      if (line->starts_with("gc ")) {
        run.collections.push_back(*line);
      } else if (auto record = json::from_json_text<api::BackupResult>(*line)) {
        if (record->is<api::BackupResult::FileCompleted>())
          sides[s].reported.insert(record->as<api::BackupResult::FileCompleted>().file_path);
        run.records.push_back(std::move(*record));
      }
      if (!until.empty() && line->starts_with(until)) return;
    }
  }

  Reported finish(ChildProcess& child, int s, Reported run = {}) {
    read(child, s, run);
    EXPECT_EQ(child.wait(), 0);
    return run;
  }

  void add(int s, const std::string& name, std::string content) {
    write_file(fs::path(sides[s].config.source_directory) / name, content);
    sides[s].files[name] = std::move(content);
  }

  // Every version of the side's files goes to the bin past the retention and the files leave
  // the source: their chunks are garbage for the next collection.
  void bin_all(int s) {
    for (const auto& selection : world.backed_up(sides[s].config, std::nullopt, true)) {
      ASSERT_TRUE(world.services().remote_file_version_api.move_to_bin(selection.version_id));
      fs::remove(selection.file_path);
      sides[s].files.erase(fs::path(selection.file_path).filename().string());
      sides[s].reported.erase(selection.file_path);
    }
    world.service().advance(24h * 31);
  }

  std::size_t locks_left() const {
    fs::path folder = dir / "store" / world.user_id().to_string() / "locks";
    std::size_t n = 0;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().starts_with(".") ? 0 : 1;
    return n;
  }

  void expect_reported_files_restore() {
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE("side " + std::to_string(s));
      std::vector<RestoreFileSelection> chosen;
      for (auto& selection : world.backed_up(sides[s].config, std::nullopt, true))
        if (sides[s].reported.contains(selection.file_path)) chosen.push_back(std::move(selection));
      EXPECT_EQ(chosen.size(), sides[s].reported.size()) << "a reported file has no verified version";
      if (chosen.empty()) continue;
      fs::path out = dir / ("restored-" + std::to_string(s) + "-" + std::to_string(++restores));
      auto records =
          world.restore(sides[s].config, chosen, {api::RestoreDestination::Kind::CustomPath, out.string(), {}});
      EXPECT_EQ(record_name(records.back()), "Completed") << json::to_json(records.back());
      for (const auto& path : sides[s].reported) {
        std::string name = fs::path(path).filename().string();
        EXPECT_TRUE(fs::exists(out / name) && read_file(out / name) == sides[s].files[name]) << name;
      }
    }
  }

  TempDir dir;
  BackupWorld world;
  Uuid storage;
  Side sides[2];
  int restores = 0;
};

TEST_F(TwoProcessLocks, ClocksHoursApartEitherWayChangeNothing) {
  // This computer's clock for side 0 and for side 1 in each round.
  const std::pair<Clock::duration, Clock::duration> clocks[] = {
      {-40min, 0min}, {40min, 0min}, {0min, -40min}, {0min, 40min},
      {-24h, 24h},    {24h, -24h},   {-24h, -40min}, {24h, 40min},
  };
  const int rounds = count_from_env("VAULTMERE_TWO_PROCESS_CLOCK_ROUNDS", 8);
  int collections = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto [first, second] = clocks[round % std::size(clocks)];
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0)
      for (int s = 0; s < 2; ++s) bin_all(s);
    // Each side's new files, and copies of the other side's binned ones whose chunks the
    // collection is about to delete.
    for (int s = 0; s < 2; ++s)
      for (int k = 0; k < 3; ++k)
        add(s, "r" + std::to_string(round) + "-" + std::to_string(k),
            random_text(kChunk / 2 + 300'000 * k, static_cast<unsigned>(100 * round + 10 * s + k)));
    for (int s = 0; s < 2; ++s) add(s, "r" + std::to_string(round) + "-copy", random_text(kChunk, 7'000 + round));
    if (round == 2) {
      // A backup on the computer a day ahead is killed in the middle: its lock, dated a day
      // ahead inside, stays, keeps a collection on the computer a day behind out while fresh,
      // and goes stale the stale age after its last write.
      add(1, "r2-large", random_text(10 * kChunk, 9'999));
      auto victim = start(1, 24h, true, 0);
      while (auto line = victim.read_line())
        if (line->starts_with("{\"ChunkUploaded\"")) break;
      victim.kill();
      const auto killed_at = std::chrono::steady_clock::now();
      EXPECT_EQ(victim.wait(), 128 + SIGKILL);
      ASSERT_EQ(locks_left(), 1u);
      auto early = start(0, -24h, false, 1);
      EXPECT_EQ(finish(early, 0).collections, std::vector<std::string>{"gc busy"});
      std::this_thread::sleep_until(killed_at + kStale + 500ms);
      auto late = start(0, -24h, false, 1);
      auto lines = finish(late, 0).collections;
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("gc ok")) << lines[0];
      ++collections;
      continue;
    }
    auto a = start(0, first, true, 20);
    auto b = start(1, second, true, 20);
    for (auto* run : {&a, &b}) {
      for (const auto& line : finish(*run, run == &a ? 0 : 1).collections) {
        EXPECT_TRUE(line == "gc busy" || line.starts_with("gc ok")) << line;
        collections += line.starts_with("gc ok") ? 1 : 0;
      }
    }
    EXPECT_EQ(locks_left(), 0u) << "every holder removed its lock";
  }
  EXPECT_GE(collections, rounds / 2);
  expect_reported_files_restore();
}

TEST_F(TwoProcessLocks, ABackupWhoseLockCannotBeRenewedStopsBeforeACollectionElsewhereCanDelete) {
  // Side 0's files are backed up and binned, so that their chunks are garbage; side 1 then
  // backs up copies of them (found present, not uploaded again) after files of its own, slowly,
  // while its lock cannot be renewed, and side 0 tries to collect all the while.
  for (int k = 0; k < 6; ++k) add(0, "old-" + std::to_string(k), random_text(kChunk / 4, static_cast<unsigned>(k)));
  auto first = start(0, 0min, true, 0);
  finish(first, 0);
  ASSERT_EQ(sides[0].reported.size(), 6u);
  std::map<std::string, std::string> old = sides[0].files;
  bin_all(0);
  for (int k = 0; k < 12; ++k)
    add(1, "a-own-" + std::to_string(k), random_text(1000 + k, static_cast<unsigned>(50 + k)));
  for (const auto& [name, content] : old) add(1, "z-copy-" + name, content);

  auto backup = start(1, 0min, true, 0, "refuse=1\nslow=400\n");
  Reported started;
  read(backup, 1, started, "{\"FileStarted\"");  // it holds its lock from now on
  auto collection = start(0, 0min, false, 200);
  Reported backed = finish(backup, 1, std::move(started));
  Reported collected = finish(collection, 0);

  ASSERT_FALSE(backed.records.empty());
  ASSERT_TRUE(backed.records.back().is<api::BackupResult::Failed>()) << json::to_json(backed.records.back());
  EXPECT_EQ(backed.records.back().as<api::BackupResult::Failed>().reason,
            "Internal error: " + lock_not_kept_message("Network error: lock renewals refused"));
  std::size_t failed = 0;
  for (const auto& r : backed.records) failed += r.is<api::BackupResult::FileFailed>() ? 1 : 0;
  EXPECT_GT(failed, 0u) << "files not done when the lock was lost are failed";
  EXPECT_LT(sides[1].reported.size(), sides[1].files.size());
  ASSERT_FALSE(collected.collections.empty());
  EXPECT_TRUE(collected.collections.back().starts_with("gc ok deleted=") &&
              collected.collections.back() != "gc ok deleted=0")
      << collected.collections.back() << ": the collection ran once the lock was stale, and deleted";
  expect_reported_files_restore();
}

}  // namespace
}  // namespace vm::test
