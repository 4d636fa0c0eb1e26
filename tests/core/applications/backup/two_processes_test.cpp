// Two real processes of one account, each with a data folder of its own, back up to one
// local-folder storage and collect garbage at the same time, round after round, while the
// versions that shared their chunks go to the bin past the retention: every file a process
// reported backed up restores bit for bit. In one round one of them is killed outright; its
// lock stays on the storage, keeps collections out while it is fresh and stops counting
// once it is stale.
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
#include "support/files/bytes.h"
#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"
#include "support/processes/scoped_env.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLockStale = 8s;
constexpr auto kLockRefresh = 200ms;

StorageLockSettings child_lock_settings() {
  return {.stale_after = kLockStale, .refresh_every = kLockRefresh, .wait_poll = 50ms, .clock = {}};
}

// One collection run; its outcome as one line.
std::string collect_line(const ChildSession& session) {
  auto summary = run_garbage_collection_core(
      session.services, session.dek,
      []() -> StorageResult<BackupPause> {
        auto lease = JobCoordinator::process().begin_collection();
        if (!lease) return std::unexpected(StorageError::internal("stopped"));
        return BackupPause(std::make_shared<JobCoordinator::CollectionLease>(std::move(*lease)));
      },
      default_storage_factory(), child_lock_settings());
  if (summary) return "gc ok deleted=" + std::to_string(summary->chunks_deleted);
  if (summary.error().message() == kStorageBusyForCollection) return "gc busy";
  return "gc error " + summary.error().to_string();
}

// The child: "backup=1" runs the configuration's backup job (its records as JSON lines);
// "collect=N" then tries a collection up to N times, a little apart, until one is not
// turned away by another holder's lock (one "gc ..." line per try).
int lock_worker_child(const std::string& input) {
  auto session = open_child_session(input);
  if (!session) return 3;
  auto& v = session->values;
  if (v["backup"] == "1") {
    BackupOptions options{.storage_locks = child_lock_settings()};
    auto progress =
        start_backup_job(session->services, session->dek, session->keys, *Uuid::parse_hyphenated(v["device"]),
                         *Uuid::parse_hyphenated(v["config"]), std::move(options));
    while (auto record = progress.receive()) std::cout << json::to_json(*record) << std::endl;
    wait_for_detached_tasks(std::chrono::seconds(30));
  }
  int tries = v["collect"].empty() ? 0 : std::stoi(v["collect"]);
  for (int i = 0; i < tries; ++i) {
    std::string line = collect_line(*session);
    std::cout << line << std::endl;
    if (line != "gc busy") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * i));
  }
  return 0;
}

const ChildRole kLockWorker("lock-worker", lock_worker_child);

struct Side {
  BackupConfigRef config;
  fs::path index;
  std::map<std::string, std::string> written;  // file name -> content, still in the source
  std::set<std::string> reported;              // file paths a run reported backed up
};

class TwoProcesses : public ::testing::Test {
 protected:
  TwoProcesses() {
    // Every round moves the service's clock a month on for the bin; the sessions outlast them.
    world.setup().extend_session(std::chrono::hours(24 * 365 * 10));
    fs::create_directories(store);
    storage = world.add_local_storage(store);
    for (int i = 0; i < 2; ++i) {
      fs::path source = dir / ("source-" + std::to_string(i));
      fs::create_directories(source);
      sides[i].config = {world.add_config(storage, source.string()), storage, source.string()};
      sides[i].index = dir / ("data-" + std::to_string(i)) / "local_index.db";
      fs::create_directories(sides[i].index.parent_path());
    }
  }

  std::string input(int side, bool backup, int collect) {
    return world.setup().child_input(sides[side].config.config_id) + "index=" + sides[side].index.string() +
           "\nbackup=" + (backup ? "1" : "0") + "\ncollect=" + std::to_string(collect) + "\n";
  }

  void write(int side, const std::string& name, const std::string& content) {
    write_file(fs::path(sides[side].config.source_directory) / name, content);
    sides[side].written[name] = content;
  }

  // Reads a child to its end: the files it reported backed up, and its collection lines.
  std::vector<std::string> drain(ChildProcess& child, int side) {
    std::vector<std::string> gc;
    while (auto line = child.read_line()) {
      if (line->starts_with("gc ")) {
        gc.push_back(*line);
        continue;
      }
      auto record = json::from_json_text<api::BackupResult>(*line);
      if (record && record->is<api::BackupResult::FileCompleted>())
        sides[side].reported.insert(record->as<api::BackupResult::FileCompleted>().file_path);
    }
    return gc;
  }

  std::vector<std::string> lock_objects() const {
    std::vector<std::string> out;
    fs::path folder = store / world.user_id().to_string() / "locks";
    if (!fs::exists(folder)) return out;
    // A write the kill cut short may leave its temporary file, which is no lock.
    for (const auto& e : fs::directory_iterator(folder))
      if (!e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    return out;
  }

  // Bins every version of half of each side's files (their files leave the sources), past
  // the retention, so that the next collections find their chunks orphaned, while the new
  // files of the round reuse those very chunks.
  void bin_half(int round) {
    for (auto& side : sides) {
      std::vector<std::string> names;
      for (const auto& [name, content] : side.written)
        if (std::hash<std::string>{}(name + std::to_string(round)) % 2 == 0) names.push_back(name);
      for (const auto& selection : world.backed_up(side.config, std::nullopt, true)) {
        std::string name = fs::path(selection.file_path).filename().string();
        if (std::ranges::find(names, name) == names.end()) continue;
        ASSERT_TRUE(world.services().remote_file_version_api.move_to_bin(selection.version_id));
        fs::remove(fs::path(side.config.source_directory) / name);
        side.written.erase(name);
        side.reported.erase(selection.file_path);
      }
    }
    world.service().advance(24h * 31);
  }

  // New files of the round: each side's own, one both share, and copies of what the other
  // side had (whose chunks may just have been binned).
  void write_round(int round) {
    std::string shared = random_text(kChunk + 1000 * round, 100 + round);
    for (int s = 0; s < 2; ++s) {
      const std::string r = "r" + std::to_string(round) + "-";
      write(s, r + "shared", shared);
      for (int k = 0; k < 3; ++k)
        write(s, r + "own" + std::to_string(k),
              random_text(300'000 + 500'000 * k, static_cast<unsigned>(1000 * round + 10 * s + k)));
      int n = 0;
      for (const auto& [name, content] : sides[1 - s].written)
        if (!name.starts_with(r) && n++ < 2) write(s, r + "copy-" + name, content);
    }
  }

  TempDir dir;
  BackupWorld world;
  fs::path store = dir / "store";
  Uuid storage;
  Side sides[2];
};

TEST_F(TwoProcesses, BackUpAndCollectAtOnceAndEveryReportedFileRestores) {
  int collections = 0;
  const int rounds = count_from_env("VAULTMERE_TWO_PROCESS_ROUNDS", 4);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) bin_half(round);
    write_round(round);
    if (round == 2) {
      // The first side's files grow large enough to be caught half-way.
      write(1, "r2-large", random_text(12 * kChunk, 7777));
      auto other = ChildProcess::start("lock-worker", input(0, true, 0));
      auto victim = ChildProcess::start("lock-worker", input(1, true, 1));
      while (auto line = victim.read_line())
        if (line->starts_with("{\"ChunkUploaded\"")) break;
      victim.kill();
      auto killed_at = std::chrono::steady_clock::now();
      EXPECT_EQ(victim.wait(), 128 + SIGKILL);
      drain(other, 0);
      EXPECT_EQ(other.wait(), 0);
      ASSERT_EQ(lock_objects().size(), 1u) << "the killed backup's lock stays behind";
      ASSERT_LT(std::chrono::steady_clock::now() - killed_at, kLockStale) << "the other backup took too long";

      auto early = ChildProcess::start("lock-worker", input(0, false, 1));
      EXPECT_EQ(drain(early, 0), std::vector<std::string>{"gc busy"}) << "a fresh lock of a killed holder counts";
      std::this_thread::sleep_until(killed_at + kLockStale + 500ms);
      auto late = ChildProcess::start("lock-worker", input(0, false, 1));
      auto lines = drain(late, 0);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("gc ok")) << lines[0] << ": a stale lock no longer counts";
      EXPECT_TRUE(lock_objects().empty()) << "the collection removed the stale lock and then its own";
      ++collections;
      continue;
    }
    auto first = ChildProcess::start("lock-worker", input(0, true, 20));
    auto second = ChildProcess::start("lock-worker", input(1, true, 20));
    for (auto* child : {&first, &second}) {
      auto lines = drain(*child, child == &first ? 0 : 1);
      EXPECT_EQ(child->wait(), 0);
      for (const auto& line : lines) {
        EXPECT_TRUE(line == "gc busy" || line.starts_with("gc ok")) << line;
        collections += line.starts_with("gc ok") ? 1 : 0;
      }
    }
    EXPECT_TRUE(lock_objects().empty()) << "every holder removed its lock";
  }
  EXPECT_GE(collections, 3);

  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE("side " + std::to_string(s));
    // The killed run's versions stay unfinished (and the next run may number its own alike);
    // a reported file's newest verified version is the one its run made, since a file marked
    // backed up is not taken again.
    std::vector<RestoreFileSelection> selections;
    std::set<std::string> listed;
    for (auto& selection : world.backed_up(sides[s].config, std::nullopt, true)) {
      listed.insert(selection.file_path);
      if (sides[s].reported.contains(selection.file_path)) selections.push_back(std::move(selection));
    }
    for (const auto& path : sides[s].reported) EXPECT_TRUE(listed.contains(path)) << path << " was reported";
    fs::path out = dir / ("out-" + std::to_string(s));
    auto records =
        world.restore(sides[s].config, selections, {api::RestoreDestination::Kind::CustomPath, out.string(), {}});
    EXPECT_EQ(record_name(records.back()), "Completed") << json::to_json(records.back());
    for (const auto& path : sides[s].reported) {
      std::string name = fs::path(path).filename().string();
      ASSERT_TRUE(sides[s].written.contains(name)) << name;
      ASSERT_TRUE(fs::exists(out / name)) << name << " was not restored";
      EXPECT_TRUE(read_file(out / name) == sides[s].written[name]) << name << " restores bit for bit";
    }
  }
}

}  // namespace
}  // namespace vm::test
