// A backup killed outright (SIGKILL, in a child process) at several points, then run again:
// every file is either marked backed up with all its chunks stored and registered, or it is
// backed up by the next run. The child backs up with the default number of files in flight,
// so some points catch several files half-way.
#include <gtest/gtest.h>

#include <thread>

#include "backup_fixture.h"
#include "support/processes/child_process.h"

namespace vm::test {
namespace {

const ChildRole kBackupChild("backup", run_backup_child);

struct KillPoint {
  std::string name;
  std::string path;                       // empty: kill after the child reported `chunks` chunks
  int after = 0;                          // calls of the path that pass first
  Fault::Kind hold = Fault::Kind::Delay;  // Delay: the call takes effect late; Silence: never
  int chunks = 0;
  // Calls of the path held when the child is killed (all calls after `after` are held when
  // more than one): with several files in flight, several files are caught half-way.
  int held = 1;
  int more_files = 0;  // small files beside the four
};
void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

class KilledBackup : public BackupTest, public ::testing::WithParamInterface<KillPoint> {
 protected:
  KilledBackup() {
    files = {write("a.txt", "alpha"), write("b.bin", random_text(5 * kChunk, 20)),
             write("c/c.bin", random_text(2 * kChunk + 7, 21)), write("d.txt", "delta")};
    for (int i = 0; i < GetParam().more_files; ++i)
      files.push_back(write("more/" + std::to_string(i) + ".txt", random_text(1000 + 10 * i, 22 + i)));
  }
  std::vector<std::filesystem::path> files;
};

TEST_P(KilledBackup, NothingIsLostWhenTheNextRunFinishes) {
  const KillPoint& point = GetParam();
  auto& http = setup.service().http();
  if (!point.path.empty())
    http.add_fault(
        "POST", point.path,
        {.kind = point.hold, .delay = std::chrono::seconds(2), .times = point.held > 1 ? 0 : 1, .after = point.after});

  auto child = ChildProcess::start("backup", setup.child_input(config_id));
  if (point.path.empty()) {
    int seen = 0;
    while (auto line = child.read_line())
      if (line->starts_with("{\"ChunkUploaded\"") && ++seen == point.chunks) break;
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (http.count("POST", point.path) < static_cast<std::size_t>(point.after + point.held) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  child.kill();
  EXPECT_EQ(child.wait(), 128 + SIGKILL) << "the child was still running";
  http.clear_faults();

  int marked_before = 0;
  for (const auto& f : files) {
    if (!marked(f)) continue;
    ++marked_before;
    EXPECT_EQ(check(f), "") << "marked by the killed run";
  }
  auto records = run();
  EXPECT_EQ(kinds(records).back(), marked_before == static_cast<int>(files.size()) ? "Completed" : "CleanupCompleted");
  EXPECT_EQ(records_of<api::BackupResult::Completed>(records).at(0).total_files, files.size() - marked_before);
  for (const auto& f : files) EXPECT_EQ(check(f), "") << "after the next run";
}

INSTANTIATE_TEST_SUITE_P(
    AtSeveralPoints, KilledBackup,
    ::testing::Values(
        KillPoint{"before_the_first_version", "/api/remote_file_version/create"},
        KillPoint{"registration_lost", "/api/chunk/create", 3, Fault::Kind::Silence},
        KillPoint{"registration_landed_late", "/api/chunk/create", 3, Fault::Kind::Delay},
        KillPoint{"between_the_status_changes", "/api/remote_file_version/update_status", 3},
        KillPoint{"version_verified_file_unrecorded", "/api/backup_job/file/complete", 1},
        KillPoint{"at_the_job_completion", "/api/backup_job/complete"},
        KillPoint{"after_the_second_chunk_report", "", 0, Fault::Kind::Delay, 2},
        KillPoint{"after_the_sixth_chunk_report", "", 0, Fault::Kind::Delay, 6},
        KillPoint{"registrations_of_several_files_lost", "/api/chunk/create", 2, Fault::Kind::Silence, 0, 6, 8},
        KillPoint{"registrations_of_several_files_landed_late", "/api/chunk/create", 2, Fault::Kind::Delay, 0, 6, 8},
        KillPoint{"several_files_between_their_status_changes", "/api/remote_file_version/update_status", 2,
                  Fault::Kind::Delay, 0, 4, 8}),
    [](const auto& p) { return p.param.name; });

// The bench's child writes its records in blocks, not a line at a time: every record still
// reaches the reader whole and in order, the lines that straddle a block included, and
// before the child's last line.
TEST_F(BackupTest, ABufferedChildHandsOverEveryRecordBeforeItsLastLine) {
  const int count = 300;  // some 200 KiB of records, several blocks
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < count; ++i)
    files.push_back(write("many/" + std::to_string(i) + ".txt", random_text(100 + i, 900 + i)));
  auto child = ChildProcess::start("backup", setup.child_input(config_id) + "records=buffered\n");
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  EXPECT_EQ(child.wait(), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("connections ")) << lines.back();
  std::vector<api::BackupResult> records;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    auto record = json::from_json_text<api::BackupResult>(lines[i]);
    ASSERT_TRUE(record.has_value()) << "line " << i << ": " << lines[i];
    records.push_back(std::move(*record));
  }
  EXPECT_EQ(records_of<api::BackupResult::FileCompleted>(records).size(), static_cast<std::size_t>(count));
  auto completed = records_of<api::BackupResult::Completed>(records);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].total_files, static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < files.size(); i += 37) EXPECT_EQ(check(files[i]), "") << files[i];
}

}  // namespace
}  // namespace vm::test
