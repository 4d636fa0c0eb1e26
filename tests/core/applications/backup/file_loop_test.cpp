// The file loop of a backup job: how it follows a file's task, and files in flight against
// the loopback service double and real local-folder storages, whose records and state equal
// those of one file at a time.
#include "applications/backup/file_loop.h"

#include <sched.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <map>

#include "adapters/posix_file.h"
#include "backup_fixture.h"

namespace vm::test {
namespace {

using R = api::BackupResult;

// A file's task whose reports end with the queue: only a report of completion backs the
// file up, and a task that stops reporting without one (whatever it reported before) has
// failed the file.
TEST(FollowFile, OnlyAReportedCompletionBacksTheFileUp) {
  const Uuid version = Uuid::new_v7();
  const auto chunk = [](std::uint32_t index) {
    return FileBackupEvent{FileBackupEvent::ChunkDone{.chunk_index = index, .chunk_size = 10, .uploaded_size = 7}};
  };
  struct Case {
    std::string name;
    std::vector<FileBackupEvent> reports;
    bool stopped;
    std::optional<StorageResult<Uuid>> outcome;
  };
  const StorageError unfinished = StorageError::internal("File backup ended without completing");
  const Case cases[] = {
      {"ends without a report", {}, false, std::unexpected(unfinished)},
      {"ends after its chunks", {chunk(0), chunk(1)}, false, std::unexpected(unfinished)},
      {"completes", {chunk(0), chunk(1), {FileBackupEvent::Completed{version}}}, false, version},
      {"is stopped", {chunk(0)}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<FileBackupEvent> channel(kFileEventQueueCapacity);
    for (const auto& report : c.reports) ASSERT_TRUE(channel.sender.send(report));
    channel.sender = Sender<FileBackupEvent>();
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    BackupCandidate file{.path = "/src/f.bin", .size = 20};
    FileTotals totals;
    std::vector<R> emitted;
    auto outcome = follow_file(channel.receiver, file, stop.get_token(), totals,
                               [&](R record) { emitted.push_back(std::move(record)); });
    ASSERT_EQ(outcome.has_value(), c.outcome.has_value());
    if (!outcome) continue;
    ASSERT_EQ(outcome->has_value(), c.outcome->has_value());
    if (outcome->has_value())
      EXPECT_EQ(**outcome, **c.outcome);
    else
      EXPECT_EQ(outcome->error().to_string(), c.outcome->error().to_string());
    EXPECT_EQ(totals.chunks, emitted.size());
    EXPECT_EQ(totals.bytes, 10u * emitted.size());
  }
}

// Two configurations of one folder on two storages of one double, backed up one file at a
// time and with eight in flight.
class FilesInFlight : public BackupTest {
 protected:
  FilesInFlight() {
    std::filesystem::create_directories(store2);
    config2 = setup.add_config(source, setup.add_local_storage(store2));
  }

  // The most files the double saw at once with a job file not completed yet.
  static std::size_t most_files_in_flight(const LoopbackHttpServer& http) {
    std::size_t open = 0, most = 0;
    for (const auto& r : http.requests()) {
      if (r.path == "/api/backup_job/file/create") most = std::max(most, ++open);
      if (r.path == "/api/backup_job/file/complete") --open;
    }
    return most;
  }

  // Everything the double holds about one configuration's backups, in a form that does not
  // depend on ids or on the order in which the files' calls arrived: files by their blind
  // index, chunks by hash.
  std::vector<std::string> state_of(const Uuid& config) {
    auto& service = setup.service();
    std::string storage_of_config;
    for (const auto& record : service.configurations(setup.user()))
      if (record.id == config.to_string()) storage_of_config = record.storage_id;
    std::map<std::string, std::string> file_of_version;  // version id -> "blind index/version"
    std::vector<std::string> out;
    for (const auto& v : service.file_versions(setup.user())) {
      if (v.backup_config_id != config.to_string()) continue;
      std::string file = hex_encode(v.name_blind_index) + "/" + std::to_string(v.version);
      file_of_version[v.id] = file;
      std::string history;
      for (const auto& h : v.history) history += h.status.name + " ";
      out.push_back("version " + file + " size=" + std::to_string(v.size) + " " + history);
    }
    for (const auto& job : service.backup_jobs(setup.user())) {
      if (job.backup_config_id != config.to_string()) continue;
      out.push_back("job " + job.status + " " + job.error_message.value_or(""));
      for (const auto& f : job.files)
        out.push_back("job file " + hex_encode(f.blind_index) + " " + f.status +
                      " size=" + std::to_string(f.original_size) + " uploaded=" + std::to_string(f.uploaded_size) +
                      " dedup=" + std::to_string(f.deduplicated_size) + " chunks=" + std::to_string(f.total_chunks) +
                      "/" + std::to_string(f.deduplicated_chunks));
    }
    for (const auto& c : service.chunks(setup.user())) {
      if (c.storage_id != storage_of_config) continue;
      std::vector<std::string> refs;
      for (const auto& r : c.references)
        refs.push_back(file_of_version[r.version_id] + "#" + std::to_string(r.chunk_index));
      std::sort(refs.begin(), refs.end());
      std::string line = "chunk " + c.storage_meta.hash + " size=" + std::to_string(c.size) +
                         " registrations=" + std::to_string(c.registrations) +
                         " meta_updates=" + std::to_string(c.storage_meta_updates) +
                         (c.storage_meta.encryption ? " sealed" : " unsealed");
      for (const auto& r : refs) line += " " + r;
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> records_of_run(const Uuid& config, std::size_t in_flight) {
    std::vector<std::string> out;
    for (const auto& r : run_config(config, {.files_in_flight = in_flight}))
      if (!r.is<R::ConfigLoaded>()) out.push_back(json::to_json(r));
    return out;
  }

  std::filesystem::path store2 = dir / "store2";
  Uuid config2;
};

TEST_F(FilesInFlight, EightAtOnceSendTheRecordsAndLeaveTheStateOfOneAtATime) {
  std::vector<std::filesystem::path> files = {write("empty.txt", ""),
                                              write("big.bin", random_text(5 * kChunk + 3, 30))};
  std::string half = random_text(kChunk, 31);
  files.push_back(write("twice.bin", half + half + "tail"));
  files.push_back(write("nested/deeper/two.bin", random_text(2 * kChunk, 32)));
  for (unsigned i = 0; i < 16; ++i)
    files.push_back(write("small/" + std::to_string(i % 3) + "/note-" + std::to_string(i) + ".txt",
                          random_text(100 + 997 * i, 40 + i)));

  auto one_at_a_time = records_of_run(config_id, 1);
  auto eight = records_of_run(config2, 8);
  EXPECT_EQ(eight, one_at_a_time);
  EXPECT_EQ(state_of(config2), state_of(config_id));
  LocalFsStorageAdaptor storage2(store2);
  for (const auto& f : files) {
    EXPECT_EQ(check(f), "");
    EXPECT_EQ(setup.check_backed_up(config2, f, storage2), "");
  }

  // A second run of each after some files changed: the unchanged ones are no candidates,
  // the changed ones deduplicate what they still share.
  for (std::size_t i : {1u, 5u, 9u}) {
    write_file(files[i], read_file(files[i]) + "more");
    std::filesystem::last_write_time(files[i], std::filesystem::last_write_time(files[i]) + std::chrono::seconds(5));
  }
  EXPECT_EQ(records_of_run(config2, 8), records_of_run(config_id, 1));
  EXPECT_EQ(state_of(config2), state_of(config_id));
}

// With the service answering late, the default runs more files at once than the count that
// keeps this machine busy, and the run still leaves what one file at a time leaves. How many
// more depends on how busy the machine is (its own queues count as local work), so the test
// asks only for more.
TEST_F(FilesInFlight, ASlowServiceGetsMoreFilesInFlightAndTheOutcomeOfOneAtATime) {
  std::vector<std::filesystem::path> files;
  for (unsigned i = 0; i < 120; ++i)
    files.push_back(
        write("many/" + std::to_string(i % 4) + "/" + std::to_string(i) + ".txt", random_text(200 + 37 * i, 70 + i)));
  files.push_back(write("big.bin", random_text(3 * kChunk + 5, 69)));
  auto one_at_a_time = records_of_run(config_id, 1);

  auto& http = setup.service().http();
  http.clear_log();
  http.set_request_delay(std::chrono::milliseconds(20));
  auto following = records_of_run(config2, kFollowTheService);
  http.set_request_delay(std::chrono::milliseconds(0));
  EXPECT_EQ(following, one_at_a_time);
  EXPECT_EQ(state_of(config2), state_of(config_id));
  LocalFsStorageAdaptor storage2(store2);
  for (const auto& f : files) EXPECT_EQ(setup.check_backed_up(config2, f, storage2), "");

  EXPECT_GT(most_files_in_flight(http), kDefaultFilesInFlight);
}

// A limit of open files as tight as a desktop session's keeps the files in flight within
// the descriptors left, whatever the service's distance asks for: beyond them a file's job
// file, object or source could not be opened and the file, or the run, would fail.
TEST_F(FilesInFlight, FilesInFlightStayWithinTheOpenFileLimit) {
  constexpr std::size_t kRoomFor = 6;
  std::vector<std::filesystem::path> files;
  for (unsigned i = 0; i < 60; ++i)
    files.push_back(write("many/" + std::to_string(i) + ".txt", random_text(300 + 11 * i, 200 + i)));
  auto one_at_a_time = records_of_run(config_id, 1);

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const std::size_t open = before.rlim_cur - descriptors_left();
  rlimit tight = before;
  tight.rlim_cur = open + kDescriptorsKept + kRoomFor * kDescriptorsPerFile;
  ASSERT_LT(tight.rlim_cur, before.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto& http = setup.service().http();
  http.clear_log();
  http.set_request_delay(std::chrono::milliseconds(20));
  auto following = records_of_run(config2, kFollowTheService);
  http.set_request_delay(std::chrono::milliseconds(0));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  EXPECT_EQ(following, one_at_a_time);
  LocalFsStorageAdaptor storage2(store2);
  for (const auto& f : files) EXPECT_EQ(setup.check_backed_up(config2, f, storage2), "");
  const std::size_t most = most_files_in_flight(http);
  EXPECT_LE(most, kRoomFor);
  EXPECT_GT(most, 1u);
}

TEST_F(FilesInFlight, FilesSharingAChunkAtOnceStoreItOnceAndStayRestorable) {
  // Eight copies of one content, and files that share their first chunk: all in flight
  // together, each chunk object written by one of them and named by every registration.
  std::string shared = random_text(kChunk, 50);
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 8; ++i) files.push_back(write("copy-" + std::to_string(i) + ".bin", shared));
  for (int i = 0; i < 4; ++i)
    files.push_back(write("prefix-" + std::to_string(i) + ".bin", shared + random_text(1000, 60 + i)));

  auto records = run_config(config2, {.files_in_flight = 8});
  EXPECT_EQ(kinds(records).back(), "CleanupCompleted");
  std::uint64_t uploads = 0;
  for (const auto& chunk : records_of<R::ChunkUploaded>(records))
    if (chunk.file_path.find("copy-") != std::string::npos || chunk.chunk_index == 0) uploads += !chunk.deduplicated;
  EXPECT_EQ(uploads, 1u) << "the shared chunk is written once";
  auto totals = records_of<R::Completed>(records).at(0);
  EXPECT_EQ(totals.deduplicated_bytes, 11 * kChunk);
  LocalFsStorageAdaptor storage2(store2);
  for (const auto& f : files) EXPECT_EQ(setup.check_backed_up(config2, f, storage2), "");
  for (const auto& c : setup.service().chunks(setup.user())) {
    EXPECT_TRUE(c.storage_meta.encryption) << c.storage_meta.key;
    EXPECT_EQ(c.storage_meta_updates, 0) << "no registration looked stale";
  }
}

// Every thread of the process, those that wait for tasks included, narrowed to `cpus`.
bool set_process_affinity(const cpu_set_t& cpus) {
  bool all = true;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    all &= ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof cpus, &cpus) == 0;
  return all;
}

// On a computer of one processor the chunk budget is its smallest: however far the service
// is, no more files are in flight than their first chunks' buffers fit in it, and the run
// leaves what one file at a time leaves.
TEST_F(FilesInFlight, FilesInFlightStayWithinTheChunkBudgetOfOneProcessor) {
  std::vector<std::filesystem::path> files;
  for (unsigned i = 0; i < 24; ++i)
    files.push_back(write("whole-chunks/" + std::to_string(i) + ".bin", random_text(kMaxChunkSize, 300 + i)));
  auto one_at_a_time = records_of_run(config_id, 1);

  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  auto& http = setup.service().http();
  http.clear_log();
  http.set_request_delay(std::chrono::milliseconds(20));
  const bool narrowed = set_process_affinity(one);
  auto following = records_of_run(config2, kFollowTheService);
  const bool widened = set_process_affinity(before);
  http.set_request_delay(std::chrono::milliseconds(0));
  ASSERT_TRUE(narrowed);
  ASSERT_TRUE(widened);

  EXPECT_EQ(following, one_at_a_time);
  LocalFsStorageAdaptor storage2(store2);
  for (const auto& f : files) EXPECT_EQ(setup.check_backed_up(config2, f, storage2), "");
  // A file's first chunk leases its buffer and its sealed copy, and the file some bookkeeping.
  const std::size_t fit = chunk_buffer_budget(1) / (kLeasedPerChunkByte * kMaxChunkSize + (std::size_t{64} << 10));
  ASSERT_LT(fit, chunk_buffer_budget(4) / (kLeasedPerChunkByte * kMaxChunkSize));
  const std::size_t most = most_files_in_flight(http);
  EXPECT_LE(most, fit);
  EXPECT_GT(most, 1u);
}

}  // namespace
}  // namespace vm::test
