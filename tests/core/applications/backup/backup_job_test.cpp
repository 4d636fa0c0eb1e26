// Whole backup jobs against the loopback service double and a real local-folder storage:
// the progress stream, what the service and the index hold afterwards, and the stored
// objects put back together as a restore would.
#include "applications/backup/backup_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "applications/backup/backup_file.h"
#include "applications/backup/chunk_lookahead.h"
#include "backup_fixture.h"
#include "domain/encrypted_name.h"
#include "domain/hash.h"
#include "domain/record_encryption.h"
#include "log/log.h"
#include "runtime/detached.h"
#include "support/files/whole_second_folder.h"
#include "support/processes/watchdog.h"

namespace vm::test {
namespace {

using R = api::BackupResult;
using Kinds = std::vector<std::string>;

TEST_F(BackupTest, FirstBackupStoresEveryFileAndRecordsItAtTheService) {
  auto empty = write("a/empty.txt", "");
  auto small = write("b.txt", "hello");
  auto large = write("c.bin", random_text(5 * 1024 * 1024, 1));
  std::string half = random_text(kChunk, 2);
  auto twice = write("d.bin", half + half + "tail");

  auto records = run();
  EXPECT_EQ(kinds(records), (Kinds{"ConfigLoaded",  "IndexUpdated",  "CandidatesFound",  //
                                   "FileStarted",   "FileCompleted",                     //
                                   "FileStarted",   "ChunkUploaded", "FileCompleted",    //
                                   "FileStarted",   "ChunkUploaded", "ChunkUploaded",   "ChunkUploaded",
                                   "FileCompleted", "FileStarted",   "ChunkUploaded",   "ChunkUploaded",
                                   "ChunkUploaded", "FileCompleted", "Completed",       "CleanupCompleted"}));
  const std::uint64_t total = 5 + 5 * 1024 * 1024 + 2 * kChunk + 4;
  EXPECT_EQ(records[0].as<R::ConfigLoaded>(), (R::ConfigLoaded{config_id, storage_id}));
  EXPECT_EQ(records[1].as<R::IndexUpdated>(), (R::IndexUpdated{4, 0}));
  EXPECT_EQ(records[2].as<R::CandidatesFound>(), (R::CandidatesFound{4, total}));
  EXPECT_EQ(records[3].as<R::FileStarted>(), (R::FileStarted{empty.string(), 0, 1}));
  EXPECT_EQ(records[4].as<R::FileCompleted>(), (R::FileCompleted{empty.string(), 0, 0, 0}));

  auto chunks = records_of<R::ChunkUploaded>(records);
  ASSERT_EQ(chunks.size(), 7u);
  const auto& dup = chunks[5];
  EXPECT_EQ(chunks[4].file_path, twice.string());
  EXPECT_FALSE(chunks[4].deduplicated);
  EXPECT_TRUE(dup.deduplicated) << "the second half is the first's object";
  EXPECT_EQ(dup.uploaded_size, 0u);
  EXPECT_EQ(dup.chunk_index, 1u);
  EXPECT_EQ(dup.bytes_uploaded, 2 * kChunk);
  EXPECT_EQ(chunks[6].bytes_uploaded, 2 * kChunk + 4);
  EXPECT_EQ(chunks[6].file_size, 2 * kChunk + 4);
  auto twice_done = records[17].as<R::FileCompleted>();
  EXPECT_EQ(twice_done.total_chunks, 3u);
  EXPECT_EQ(twice_done.deduplicated_bytes, kChunk);
  EXPECT_EQ(twice_done.uploaded_bytes, std::uint64_t{chunks[4].uploaded_size} + chunks[6].uploaded_size);

  std::uint64_t uploaded = 0;
  for (const auto& c : chunks) uploaded += c.uploaded_size;
  EXPECT_EQ(records[18].as<R::Completed>(), (R::Completed{4, total, uploaded, kChunk}));
  EXPECT_EQ(records[19].as<R::CleanupCompleted>(), (R::CleanupCompleted{0, 0}));

  auto job = only_job();
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(job.error_message, std::nullopt);
  ASSERT_EQ(job.files.size(), 4u);
  for (const auto& f : job.files) EXPECT_EQ(f.status, "completed");
  // Job files come in the order their creation reached the service.
  auto twice_file = std::find_if(job.files.begin(), job.files.end(), [](const auto& f) {
    return f.original_size == static_cast<std::int64_t>(2 * kChunk + 4);
  });
  ASSERT_NE(twice_file, job.files.end());
  EXPECT_EQ(twice_file->total_chunks, 3);
  EXPECT_EQ(twice_file->deduplicated_chunks, 1);
  EXPECT_EQ(twice_file->deduplicated_size, static_cast<std::int64_t>(kChunk));
  EXPECT_EQ(objects(), 6u) << "one object per distinct chunk";
  for (const auto& f : {empty, small, large, twice}) EXPECT_EQ(check(f), "");
}

TEST_F(BackupTest, SecondRunWithoutChangesUploadsNothingAndOpensNoJob) {
  write("a.txt", "alpha");
  write("big.bin", random_text(3 * kChunk, 3));
  ASSERT_EQ(kinds(run()).back(), "CleanupCompleted");
  auto objects_before = objects();
  setup.service().http().clear_log();

  auto records = run();
  EXPECT_EQ(kinds(records), (Kinds{"ConfigLoaded", "IndexUpdated", "CandidatesFound", "Completed"}));
  EXPECT_EQ(records[1].as<R::IndexUpdated>(), (R::IndexUpdated{0, 0}));
  EXPECT_EQ(records[2].as<R::CandidatesFound>(), (R::CandidatesFound{0, 0}));
  EXPECT_EQ(records[3].as<R::Completed>(), (R::Completed{0, 0, 0, 0}));
  EXPECT_EQ(objects(), objects_before);
  EXPECT_EQ(setup.service().http().requests().size(), 2u) << "only the configuration and its storage";
  EXPECT_EQ(setup.service().backup_jobs(setup.user()).size(), 1u);
}

TEST_F(BackupTest, ChangingOneByteOfALargeFileUploadsOneChunk) {
  std::string content = random_text(10 * kChunk, 4);
  auto file = write("large.bin", content);
  run();
  auto objects_before = objects();

  content[7 * kChunk + 123] ^= 0x5A;
  write_file(file, content);
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
  auto records = run();

  auto chunks = records_of<R::ChunkUploaded>(records);
  ASSERT_EQ(chunks.size(), 10u);
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].deduplicated, i != 7) << i;
  EXPECT_EQ(objects(), objects_before + 1);
  EXPECT_EQ(records_of<R::FileStarted>(records).at(0).version, 2u);
  EXPECT_EQ(check(file), "");
  EXPECT_EQ(records_of<R::Completed>(records).at(0).uploaded_bytes, chunks[7].uploaded_size);
}

// What a run of one configuration left: its records (but ConfigLoaded, which names the
// configuration), which files the index marks, the job and its files, and the versions.
struct RunOutcome {
  std::vector<api::BackupResult> raw;
  std::vector<std::string> records;  // as JSON
  std::vector<bool> marked;
  std::string job_status;
  std::optional<std::string> job_error;
  // Files by blind index (the same for equal paths under one set of keys).
  std::map<ServiceBytes, std::string> job_files;  // status and message
  std::map<ServiceBytes, std::vector<std::string>> version_statuses;
};

// The second run equals the first, but that a run stopped by a file may also have left job
// files and versions of later files that were under way, their job files failed with the
// run's error.
void expect_same_outcome(const RunOutcome& one_at_a_time, const RunOutcome& in_flight) {
  EXPECT_EQ(in_flight.records, one_at_a_time.records);
  EXPECT_EQ(in_flight.marked, one_at_a_time.marked);
  EXPECT_EQ(in_flight.job_status, one_at_a_time.job_status);
  EXPECT_EQ(in_flight.job_error, one_at_a_time.job_error);
  const bool stopped = one_at_a_time.job_status == "failed";
  for (const auto& [file, outcome] : in_flight.job_files) {
    auto it = one_at_a_time.job_files.find(file);
    if (it != one_at_a_time.job_files.end())
      EXPECT_EQ(outcome, it->second);
    else if (stopped)
      EXPECT_EQ(outcome, "failed: " + one_at_a_time.job_error.value_or("")) << "a file under way when the run stopped";
    else
      ADD_FAILURE() << "a job file the one-at-a-time run did not create: " << outcome;
  }
  EXPECT_GE(in_flight.job_files.size(), one_at_a_time.job_files.size());
  for (const auto& [file, statuses] : one_at_a_time.version_statuses)
    EXPECT_EQ(in_flight.version_statuses.at(file), statuses);
  if (!stopped) {
    EXPECT_EQ(in_flight.version_statuses.size(), one_at_a_time.version_statuses.size());
  }
}

// Three files: a (one chunk), b (three chunks), c (one chunk), in that order. A second
// storage and configuration of the same folder let one double run the same backup twice:
// one file at a time, and with all three in flight.
class ThreeFiles : public BackupTest {
 protected:
  ThreeFiles() {
    a = write("a.txt", "alpha");
    b_content = random_text(2 * kChunk + 100, 5);
    b = write("b.bin", b_content);
    c = write("c.txt", "gamma");
    std::filesystem::create_directories(store2);
    storage2_id = setup.add_local_storage(store2);
    config2 = setup.add_config(source, storage2_id);
  }
  // The object key of chunk `n` of b.
  std::string b_key(std::size_t n) const {
    return chunk_object_key(setup.user_id(), sha256(as_bytes(std::string_view(b_content).substr(n * kChunk, kChunk))));
  }
  std::vector<bool> marks() const { return marks_of(config_id); }
  std::vector<bool> marks_of(const Uuid& config) const {
    std::vector<bool> out;
    for (const auto& f : {a, b, c}) {
      auto row = setup.index().get_file(config, f.string());
      out.push_back(row && *row && (*row)->synced_at && (*row)->last_backed_up_version);
    }
    return out;
  }

  // Whether a request concerns file b: its job file and its version are the only ones of
  // b's size; its chunks and status changes name its version, its completion its job file.
  std::function<bool(const LoggedRequest&)> about_b() {
    const std::int64_t b_size = static_cast<std::int64_t>(b_content.size());
    const std::string size = std::to_string(b_size);
    ServiceDouble* service = &setup.service();
    std::string user = setup.user();
    return [=](const LoggedRequest& r) {
      if (has_field(r.body, "original_size", size) || has_field(r.body, "size", size)) return true;
      for (const auto& v : service->file_versions(user))
        if (v.size == b_size &&
            (has_field(r.body, "remote_file_version_id", '"' + v.id + '"') ||
             (r.path == "/api/remote_file_version/update_status" && has_field(r.body, "id", '"' + v.id + '"'))))
          return true;
      for (const auto& job : service->backup_jobs(user))
        for (const auto& f : job.files)
          if (f.original_size == b_size && r.path == "/api/backup_job/file/complete" &&
              has_field(r.body, "id", '"' + f.id + '"'))
            return true;
      return false;
    };
  }
  // `"name":value` as a whole member of a compact JSON body.
  static bool has_field(const std::string& body, const std::string& name, const std::string& value) {
    std::string member = '"' + name + "\":" + value;
    for (auto at = body.find(member); at != std::string::npos; at = body.find(member, at + 1)) {
      auto end = at + member.size();
      if ((at == 0 || body[at - 1] == '{' || body[at - 1] == ',') &&
          (end == body.size() || body[end] == ',' || body[end] == '}'))
        return true;
    }
    return false;
  }

  RunOutcome run_for(const Uuid& config, std::size_t in_flight, BackupOptions options = {}) {
    options.files_in_flight = in_flight;
    RunOutcome o;
    o.raw = run_config(config, std::move(options));
    for (const auto& r : o.raw)
      if (!r.is<R::ConfigLoaded>()) o.records.push_back(json::to_json(r));
    o.marked = marks_of(config);
    for (const auto& job : setup.service().backup_jobs(setup.user())) {
      if (job.backup_config_id != config.to_string()) continue;
      o.job_status = job.status;
      o.job_error = job.error_message;
      for (const auto& f : job.files) o.job_files[f.blind_index] = f.status + ": " + f.error_message.value_or("");
    }
    auto storage_of_config = [&] {
      for (const auto& record : setup.service().configurations(setup.user()))
        if (record.id == config.to_string()) return record.storage_id;
      return std::string();
    }();
    for (const auto& v : setup.service().file_versions(setup.user()))
      if (v.storage_id == storage_of_config) o.version_statuses[v.name_blind_index].push_back(v.status.name);
    return o;
  }

  std::vector<BackupJobRecord> jobs_of(const Uuid& config) {
    std::vector<BackupJobRecord> out;
    for (auto& job : setup.service().backup_jobs(setup.user()))
      if (job.backup_config_id == config.to_string()) out.push_back(std::move(job));
    return out;
  }

  std::filesystem::path a, b, c;
  std::string b_content;
  std::filesystem::path store2 = dir / "store2";
  Uuid storage2_id;
  Uuid config2;
};

const Kinds kWholeRun = {"ConfigLoaded",  "IndexUpdated",  "CandidatesFound", "FileStarted",
                         "ChunkUploaded", "FileCompleted", "FileStarted",     "ChunkUploaded",
                         "ChunkUploaded", "ChunkUploaded", "FileCompleted",   "FileStarted",
                         "ChunkUploaded", "FileCompleted", "Completed",       "CleanupCompleted"};
const Kinds kBFailsAtChunk1 = {"ConfigLoaded",  "IndexUpdated",  "CandidatesFound", "FileStarted",     "ChunkUploaded",
                               "FileCompleted", "FileStarted",   "ChunkUploaded",   "FileFailed",      "FileStarted",
                               "ChunkUploaded", "FileCompleted", "Completed",       "CleanupCompleted"};
const Kinds kBFailsAfterItsChunks = {"ConfigLoaded",  "IndexUpdated",  "CandidatesFound", "FileStarted",
                                     "ChunkUploaded", "FileCompleted", "FileStarted",     "ChunkUploaded",
                                     "ChunkUploaded", "ChunkUploaded", "FileFailed",      "FileStarted",
                                     "ChunkUploaded", "FileCompleted", "Completed",       "CleanupCompleted"};

enum class Concerns { Run, FileB };

struct ServiceFaultCase {
  std::string name;
  std::string path;
  Concerns concerns;  // the run's call, or one of b's calls
  int after;          // of those, the ones that succeed first
  Kinds kinds;
  std::string job_status;  // empty: no job at the service
  std::vector<bool> marked;
};

const ServiceFaultCase kServiceFaults[] = {
    {"config", "/api/backup_config/get", Concerns::Run, 0, {"Failed"}, "", {false, false, false}},
    {"storage", "/api/remote_storage/get", Concerns::Run, 0, {"Failed"}, "", {false, false, false}},
    {"job",
     "/api/backup_job/create",
     Concerns::Run,
     0,
     {"ConfigLoaded", "IndexUpdated", "CandidatesFound", "Failed"},
     "",
     {false, false, false}},
    {"job_file",
     "/api/backup_job/file/create",
     Concerns::FileB,
     0,
     {"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "ChunkUploaded", "FileCompleted", "FileStarted",
      "Failed"},
     "failed",
     {true, false, false}},
    {"version",
     "/api/remote_file_version/create",
     Concerns::FileB,
     0,
     {"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "ChunkUploaded", "FileCompleted", "FileStarted",
      "FileFailed", "FileStarted", "ChunkUploaded", "FileCompleted", "Completed", "CleanupCompleted"},
     "completed_with_errors",
     {true, false, true}},
    {"chunk", "/api/chunk/create", Concerns::FileB, 1, kBFailsAtChunk1, "completed_with_errors", {true, false, true}},
    {"upload_completed",
     "/api/remote_file_version/update_status",
     Concerns::FileB,
     0,
     kBFailsAfterItsChunks,
     "completed_with_errors",
     {true, false, true}},
    {"verified",
     "/api/remote_file_version/update_status",
     Concerns::FileB,
     1,
     kBFailsAfterItsChunks,
     "completed_with_errors",
     {true, false, true}},
    {"job_file_complete",
     "/api/backup_job/file/complete",
     Concerns::FileB,
     0,
     kWholeRun,
     "completed",
     {true, true, true}},
    {"job_complete", "/api/backup_job/complete", Concerns::Run, 0, kWholeRun, "running", {true, true, true}},
};

void PrintTo(const ServiceFaultCase& c, std::ostream* os) { *os << c.name; }

enum class FaultKind { Status500, Dropped };
void PrintTo(FaultKind k, std::ostream* os) { *os << (k == FaultKind::Dropped ? "dropped" : "500"); }

class ServiceFaults : public ThreeFiles,
                      public ::testing::WithParamInterface<std::tuple<ServiceFaultCase, FaultKind>> {};

// The same fault, one file at a time (the table's outcome) and then, for a second
// configuration of the same folder, with all three files in flight: the outcomes are equal.
TEST_P(ServiceFaults, EachFailingCallGivesItsOutcomeAndMarksOnlyWholeFiles) {
  const auto& [fault_case, kind] = GetParam();
  Fault fault{.kind = kind == FaultKind::Dropped ? Fault::Kind::Drop : Fault::Kind::Reply,
              .status = 500,
              .body = R"({"type":"Internal","data":null})",
              .after = fault_case.after};
  if (fault_case.concerns == Concerns::FileB) {
    fault.when = about_b();
    // Answered late, so that c, in flight beside b, gets ahead of b's failure.
    fault.delay = std::chrono::milliseconds(150);
  }
  auto& http = setup.service().http();
  http.add_fault("POST", fault_case.path, fault);
  RunOutcome one_at_a_time = run_for(config_id, 1);
  http.clear_faults();
  http.add_fault("POST", fault_case.path, fault);
  RunOutcome in_flight = run_for(config2, 3);
  http.clear_faults();
  {
    SCOPED_TRACE("three files in flight");
    expect_same_outcome(one_at_a_time, in_flight);
  }

  const auto& records = one_at_a_time.raw;
  EXPECT_EQ(kinds(records), fault_case.kinds);
  std::string reason;
  for (const auto& r : records) {
    if (r.is<R::Failed>()) reason = r.as<R::Failed>().reason;
    if (r.is<R::FileFailed>()) reason = r.as<R::FileFailed>().reason;
  }
  if (fault_case.job_status != "completed" && fault_case.job_status != "running") {
    if (kind == FaultKind::Status500)
      EXPECT_EQ(reason, "Internal error: Something went wrong. Please try again.");
    else
      EXPECT_TRUE(reason.starts_with("Network error: ")) << reason;
  }
  auto jobs = jobs_of(config_id);
  if (fault_case.job_status.empty()) {
    EXPECT_TRUE(jobs.empty());
  } else {
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, fault_case.job_status);
    if (fault_case.job_status == "failed") {
      EXPECT_EQ(jobs[0].error_message, reason);
    } else if (fault_case.job_status == "completed_with_errors") {
      EXPECT_EQ(jobs[0].error_message, "1 file(s) failed during backup");
    }
  }
  EXPECT_EQ(marks(), fault_case.marked);
  EXPECT_EQ(calls("/api/remote_storage/update_status"), 0u) << "only an expired sign-in marks the storage";
  for (const auto& f : {a, b, c}) {
    if (marked(f)) {
      EXPECT_EQ(check(f), "");
    }
  }

  run();
  run_config(config2);
  LocalFsStorageAdaptor storage2(store2);
  for (const auto& f : {a, b, c}) {
    EXPECT_EQ(check(f), "") << "after a run without faults";
    EXPECT_EQ(setup.check_backed_up(config2, f, storage2), "") << "after a run without faults";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCall, ServiceFaults,
                         ::testing::Combine(::testing::ValuesIn(kServiceFaults),
                                            ::testing::Values(FaultKind::Status500, FaultKind::Dropped)),
                         [](const auto& p) {
                           return std::get<0>(p.param).name +
                                  (std::get<1>(p.param) == FaultKind::Dropped ? "_dropped" : "_500");
                         });

struct StorageFaultCase {
  std::string name;
  FaultyStorage::Op op;
  std::size_t b_chunk;  // the chunk of b whose object the operation concerns
  Kinds kinds;
};

void PrintTo(const StorageFaultCase& c, std::ostream* os) { *os << c.name; }

class StorageFaults : public ThreeFiles, public ::testing::WithParamInterface<StorageFaultCase> {};

TEST_P(StorageFaults, AFailingStorageOperationFailsThatFileOnly) {
  const auto& fault = GetParam();
  std::string key = b_key(fault.b_chunk);
  auto script = fail_on(fault.op, key, StorageError::network("storage unreachable"));
  RunOutcome one_at_a_time = run_for(config_id, 1, scripted(script));
  {
    SCOPED_TRACE("three files in flight");
    expect_same_outcome(one_at_a_time, run_for(config2, 3, scripted(script, store2)));
  }
  const auto& records = one_at_a_time.raw;
  EXPECT_EQ(kinds(records), fault.kinds);
  EXPECT_EQ(records_of<R::FileFailed>(records),
            (std::vector<R::FileFailed>{{b.string(), "Network error: storage unreachable"}}));
  EXPECT_EQ(marks(), (std::vector<bool>{true, false, true}));
  auto job = jobs_of(config_id).at(0);
  EXPECT_EQ(job.files.at(1).status, "failed");
  EXPECT_EQ(job.files.at(1).error_message, "Network error: storage unreachable");
  EXPECT_EQ(records_of<R::Completed>(records).at(0).total_files, 2u);

  run();
  for (const auto& f : {a, b, c}) EXPECT_EQ(check(f), "") << "after a run without faults";
}

const Kinds kBFailsAtChunk0 = {"ConfigLoaded",  "IndexUpdated", "CandidatesFound", "FileStarted", "ChunkUploaded",
                               "FileCompleted", "FileStarted",  "FileFailed",      "FileStarted", "ChunkUploaded",
                               "FileCompleted", "Completed",    "CleanupCompleted"};

INSTANTIATE_TEST_SUITE_P(EveryOperation, StorageFaults,
                         ::testing::Values(StorageFaultCase{"exists", FaultyStorage::Op::Exists, 0, kBFailsAtChunk0},
                                           StorageFaultCase{
                                               "exists_later",
                                               FaultyStorage::Op::Exists,
                                               2,
                                               {"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted",
                                                "ChunkUploaded", "FileCompleted", "FileStarted", "ChunkUploaded",
                                                "ChunkUploaded", "FileFailed", "FileStarted", "ChunkUploaded",
                                                "FileCompleted", "Completed", "CleanupCompleted"}},
                                           StorageFaultCase{"put", FaultyStorage::Op::Put, 1, kBFailsAtChunk1}),
                         [](const auto& p) { return p.param.name; });

TEST_F(ThreeFiles, AFileThatVanishesOrTurnsIntoAFolderMidRunFailsAlone) {
  std::atomic<int> built{0};
  BackupOptions options{.storage_factory = [&](const api::StorageCredentials&, const Uuid&,
                                               bool) -> StorageResult<std::unique_ptr<StoragePort>> {
    // The scan has seen all three; b goes just before its task starts, c turns into a
    // folder of the same name.
    if (++built == 1) {
      std::filesystem::remove(b);
      std::filesystem::remove(c);
      std::filesystem::create_directory(c);
    }
    return std::unique_ptr<StoragePort>(std::make_unique<LocalFsStorageAdaptor>(store));
  }};
  auto records = run(options);
  auto failed = records_of<R::FileFailed>(records);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].file_path, b.string());
  EXPECT_NE(failed[0].reason.find("No such file or directory"), std::string::npos) << failed[0].reason;
  EXPECT_EQ(failed[1].file_path, c.string());
  EXPECT_NE(failed[1].reason.find("Is a directory"), std::string::npos) << failed[1].reason;
  EXPECT_EQ(kinds(records).back(), "CleanupCompleted");
  EXPECT_EQ(only_job().status, "completed_with_errors");
  EXPECT_EQ(only_job().error_message, "2 file(s) failed during backup");
  EXPECT_EQ(marks(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(check(a), "");
  auto versions = setup.service().file_versions(setup.user());
  ASSERT_EQ(versions.size(), 3u);
  for (const auto& v : versions) {
    if (v.size == static_cast<std::int64_t>(b_content.size())) {
      EXPECT_EQ(v.status.name, "Uploading") << "b's version";
    }
  }
}

// Between the scan and the read, a file turns into something a read could block on or
// never finish: each fails alone and at once, and the run ends.
TEST_F(ThreeFiles, AFileReplacedSinceTheScanByAPipeOrALinkFailsAloneAtOnce) {
  test::Watchdog watchdog(std::chrono::seconds(120), "a backup of replaced files");
  auto elsewhere = dir / "elsewhere.txt";
  write_file(elsewhere, "not what the scan saw");
  std::atomic<int> built{0};
  BackupOptions options{.storage_factory = [&](const api::StorageCredentials&, const Uuid&,
                                               bool) -> StorageResult<std::unique_ptr<StoragePort>> {
    if (++built == 1) {
      std::filesystem::remove(a);
      EXPECT_EQ(::mkfifo(a.c_str(), 0600), 0);
      std::filesystem::remove(b);
      std::filesystem::create_symlink("/dev/zero", b);
      std::filesystem::remove(c);
      std::filesystem::create_symlink(elsewhere, c);
    }
    return std::unique_ptr<StoragePort>(std::make_unique<LocalFsStorageAdaptor>(store));
  }};
  auto records = run(options);
  auto failed = records_of<R::FileFailed>(records);
  ASSERT_EQ(failed.size(), 3u);
  const std::pair<std::filesystem::path, std::string> expected[] = {
      {a, "Validation error: File is no longer a regular file"},
      {b, "Validation error: File is no longer a regular file"},
      {c, "Validation error: File was replaced by a link since the scan"},
  };
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(failed[i].file_path, expected[i].first.string());
    EXPECT_EQ(failed[i].reason, expected[i].second);
  }
  EXPECT_EQ(kinds(records).back(), "CleanupCompleted");
  EXPECT_EQ(marks(), (std::vector<bool>{false, false, false}));
}

// A file rewritten while it is read is not reported backed up as a mix of its two
// contents: it fails with the reason, stays unmarked, and the next run backs it up whole.
// The change is made at the first chunk's upload (not the run's lock); the run's chunk budget (64 MiB at most) keeps
// the reader from the file's end until then.
TEST_F(BackupTest, AFileRewrittenWhileItIsReadFailsAndTheNextRunTakesItAgain) {
  test::Watchdog watchdog(std::chrono::seconds(300), "a backup of a file rewritten while read");
  std::string content = random_text(34 * kChunk + 5, 31);
  auto big = write("big.bin", content);
  const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), old_times, 0), 0);
  std::atomic<bool> changed{false};
  auto records = run(scripted([&](FaultyStorage::Op op, std::string_view key) -> std::optional<StorageError> {
    // The run's lock on the storage is written before any chunk: the first chunk's put it is.
    if (op == FaultyStorage::Op::Put && key.find("/locks/") == std::string_view::npos && !changed.exchange(true)) {
      int fd = ::open(big.c_str(), O_WRONLY);
      EXPECT_EQ(::pwrite(fd, "rewritten", 9, 30 * kChunk), 9);
      ::close(fd);
    }
    return std::nullopt;
  }));
  ASSERT_TRUE(changed);
  auto failed = records_of<R::FileFailed>(records);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "Validation error: File changed while it was read");
  EXPECT_EQ(records_of<R::FileCompleted>(records).size(), 0u);
  EXPECT_FALSE(marked(big));

  records = run();
  EXPECT_EQ(records_of<R::FileFailed>(records).size(), 0u);
  EXPECT_TRUE(marked(big));
  EXPECT_EQ(check(big), "");
}

// Where times are whole seconds, a write in the second of the file's times leaves them as they
// were: a file rewritten then, after the backup read it and before its last chunk went, is
// found changed by its second read, fails with the reason and stays unmarked (its times would
// tell the next scan it is unchanged), and the next run backs it up as it is now.
TEST_F(BackupTest, AFileRewrittenInTheSecondOfItsTimesFailsAndTheNextRunTakesItAgain) {
  test::Watchdog watchdog(std::chrono::seconds(120), "a backup of a file rewritten within its second");
  WholeSecondFolder folder;
  if (!folder.mounted()) GTEST_SKIP() << "no file system with whole-second times: " << folder.why_not();
  const auto whole = folder / "source";
  std::filesystem::create_directories(whole);
  const Uuid config = setup.add_config(whole, storage_id, {}, {}, "Whole seconds");
  const auto file = whole / "doc.bin";
  std::atomic<bool> rewritten{false};
  bool same_times = false;
  std::vector<api::BackupResult> records;
  // Written at the start of a second, so that the rewrite falls in the same one; on a loaded
  // machine the first put can come a second later, and the file is then written anew.
  for (int attempt = 0; attempt < 5 && !same_times; ++attempt) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::this_thread::sleep_for(std::chrono::seconds(1) - now % std::chrono::seconds(1) + std::chrono::milliseconds(5));
    write_file(file, random_text(3 * kChunk + 5, 41 + attempt));
    struct stat written {};
    ASSERT_EQ(::stat(file.c_str(), &written), 0);
    rewritten = false;
    records = run_config(
        config, scripted([&](FaultyStorage::Op op, std::string_view key) -> std::optional<StorageError> {
          if (op == FaultyStorage::Op::Put && key.find("/locks/") == std::string_view::npos &&
              !rewritten.exchange(true)) {
            int fd = ::open(file.c_str(), O_WRONLY);
            EXPECT_EQ(::pwrite(fd, "rewritten", 9, 100), 9);
            ::close(fd);
            struct stat after {};
            same_times = ::stat(file.c_str(), &after) == 0 && after.st_mtim.tv_sec == written.st_mtim.tv_sec &&
                         after.st_ctim.tv_sec == written.st_ctim.tv_sec;
          }
          return std::nullopt;
        }));
    ASSERT_TRUE(rewritten);
  }
  ASSERT_TRUE(same_times) << "the rewrite fell in another second than the file's times";
  auto failed = records_of<R::FileFailed>(records);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "Validation error: File changed while it was read");
  auto row = setup.index().get_file(config, file.string());
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->synced_at);

  records = run_config(config);
  EXPECT_EQ(records_of<R::FileFailed>(records).size(), 0u);
  EXPECT_EQ(setup.check_backed_up(config, file, storage), "");
}

// A file of one chunk is backed up on the file loop's own thread, and one whose times are
// whole seconds close to its open waits there up to 2.2 s for its second read. A job stopped
// during that wait ends without waiting it out: the file stores and registers nothing, its
// version stays Uploading and nothing records it as done.
TEST_F(BackupTest, AJobStoppedWhileAFileWaitsForItsSecondReadStoresNothingOfIt) {
  test::Watchdog watchdog(std::chrono::seconds(60), "a job stopped while a file waits for its second read");
  const auto file = write("doc.txt", "one chunk");
  std::promise<void> creating, release;
  std::atomic<bool> told{false};
  setup.service().http().add_fault("POST", "/api/remote_file_version/create",
                                   {.kind = Fault::Kind::Hold,
                                    .when =
                                        [&](const LoggedRequest&) {
                                          if (!told.exchange(true)) creating.set_value();
                                          return true;
                                        },
                                    .release = release.get_future().share()});
  std::stop_source stop;
  auto progress = start_backup_job(setup.services(), setup.dek(), setup.keys(), setup.device_id(), config_id,
                                   {.stop = stop.get_token()});
  creating.get_future().wait();
  // A whole second ahead, so that the wait after the open lasts at least 2.2 s from here.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const timespec times[2] = {
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
      {.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 1, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  release.set_value();
  // The reader holds the file open from its open through the wait.
  auto open_here = [&] {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec) == std::filesystem::canonical(file)) return true;
    }
    return false;
  };
  while (!open_here()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.request_stop();
  std::vector<R> records;
  while (auto r = progress.receive()) records.push_back(*r);

  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(records.back().is<R::Failed>()) << kinds(records).back();
  EXPECT_EQ(records.back().as<R::Failed>().reason, "Internal error: " + std::string(kBackupStopped));
  EXPECT_EQ(calls("/api/chunk/create"), 0u);
  EXPECT_EQ(calls("/api/remote_file_version/update_status"), 0u);
  auto versions = setup.service().file_versions(setup.user());
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].status.name, "Uploading");
  EXPECT_FALSE(marked(file));
}

// Files under /proc and /sys state sizes their reads do not give. Reached through links in the
// source folder, they fail with the reason before any chunk of theirs is registered.
TEST_F(BackupTest, AFileWhoseReadGivesAnotherSizeThanItsOwnFailsBeforeAnyChunkIsRegistered) {
  std::vector<std::filesystem::path> odd;
  for (const char* target : {"/proc/self/status", "/sys/devices/system/cpu/online"}) {
    if (!std::filesystem::exists(target)) continue;
    odd.push_back(source / std::filesystem::path(target).filename());
    std::filesystem::create_symlink(target, odd.back());
  }
  ASSERT_FALSE(odd.empty());
  auto fine = write("fine.txt", "fine");
  auto records = run();
  auto failed = records_of<R::FileFailed>(records);
  ASSERT_EQ(failed.size(), odd.size());
  for (const auto& f : failed) EXPECT_EQ(f.reason, "Validation error: File changed while it was read") << f.file_path;
  EXPECT_EQ(calls("/api/chunk/create"), 1u) << "only the fine file's chunk";
  EXPECT_EQ(check(fine), "");
  for (const auto& f : odd) EXPECT_FALSE(marked(f)) << f;
}

// The local index lost or emptied, every file is new to it again; the next backup numbers
// each file's version above what the service holds of it (the bin included), so that no
// number is given twice.
TEST_F(BackupTest, AfterTheLocalIndexIsEmptiedOrDeletedVersionsContinueTheServicesNumbering) {
  auto a = write("a.txt", "a, first");
  auto b = write("b.txt", "b, first");
  auto c = write("c.txt", "c, first");
  run();
  write_file(a, "a, second");
  write_file(b, "b, second");
  run();
  // The numbers each file's versions have at the service, in the order they were made.
  auto numbers = [&](const std::filesystem::path& f) {
    Digest blind = compute_blind_index(f.string(), setup.keys().index_key);
    std::vector<std::uint32_t> out;
    for (const auto& v : setup.service().file_versions(setup.user()))
      if (std::ranges::equal(v.name_blind_index, blind)) out.push_back(v.version);
    return out;
  };
  for (const auto& v : setup.service().file_versions(setup.user())) {
    if (v.version == 2 &&
        std::ranges::equal(v.name_blind_index, compute_blind_index(b.string(), setup.keys().index_key))) {
      ASSERT_TRUE(setup.services().remote_file_version_api.move_to_bin(*Uuid::parse_hyphenated(v.id)));
    }
  }
  using Numbers = std::vector<std::uint32_t>;
  ASSERT_EQ(numbers(a), (Numbers{1, 2}));
  ASSERT_EQ(numbers(b), (Numbers{1, 2}));
  ASSERT_EQ(numbers(c), (Numbers{1}));

  // Emptied: every row of the configuration removed.
  ASSERT_TRUE(setup.index().remove_missing(config_id, source.string(), {}));
  auto records = run();
  EXPECT_EQ(records_of<R::FileCompleted>(records).size(), 3u);
  EXPECT_EQ(numbers(a), (Numbers{1, 2, 3}));
  EXPECT_EQ(numbers(b), (Numbers{1, 2, 3}));
  EXPECT_EQ(numbers(c), (Numbers{1, 2}));

  // Deleted: the next run opens a new index in its place.
  const auto index_file = dir / "index" / "local_index.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(index_file.string() + suffix);
  auto fresh = SqliteLocalIndex::open(index_file);
  ASSERT_TRUE(fresh);
  CoreServices services = build_api_clients(setup.service().base_url(), std::move(*fresh));
  auto tokens = setup.service().issue_tokens(setup.user());
  services.user_api.connection().store_tokens({SecretText(tokens.access_token), SecretText(tokens.refresh_token)});
  auto progress = start_backup_job(services, setup.dek(), setup.keys(), setup.device_id(), config_id);
  records.clear();
  while (auto r = progress.receive()) records.push_back(std::move(*r));
  EXPECT_EQ(records_of<R::FileCompleted>(records).size(), 3u);
  EXPECT_EQ(numbers(a), (Numbers{1, 2, 3, 4}));
  EXPECT_EQ(numbers(b), (Numbers{1, 2, 3, 4}));
  EXPECT_EQ(numbers(c), (Numbers{1, 2, 3}));
}

// The service lists a configuration's files a page at a time: the versions of files on every
// page, and of files whose versions are all in the bin, count.
TEST_F(BackupTest, NumberingAfterTheServiceReadsEveryPageOfItsListingAndTheBin) {
  const auto& versions = setup.services().remote_file_version_api;
  auto blind = [](int k) {
    Bytes b(32, 0);
    b[0] = static_cast<std::uint8_t>(k);
    b[1] = static_cast<std::uint8_t>(k >> 8);
    return b;
  };
  constexpr int kFiles = 1100;  // more than a page holds
  Uuid binned;
  for (int k = 0; k < kFiles; ++k) {
    auto created = versions.create({.backup_config_id = config_id,
                                    .device_id = setup.device_id(),
                                    .storage_id = storage_id,
                                    .size = 0,
                                    .status = {api::FileVersionStatus::Kind::Uploading},
                                    .local_file_updated_at = DateTime::now(),
                                    .version = static_cast<std::uint32_t>(k % 5 + 1),
                                    .encrypted_name = {1},
                                    .name_nonce = Bytes(12, 0),
                                    .name_blind_index = blind(k)});
    ASSERT_TRUE(created);
    if (k == 3) binned = created->id;
  }
  ASSERT_TRUE(versions.move_to_bin(binned));
  std::vector<BackupCandidate> candidates;
  for (int k : {0, 3, kFiles - 1, kFiles}) candidates.push_back({.path = std::to_string(k), .blind_index = blind(k)});
  ASSERT_TRUE(number_after_the_services_versions(candidates, versions, config_id));
  std::vector<std::uint32_t> numbers;
  for (const auto& c : candidates) numbers.push_back(c.version);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{2, 5, 6, 1}));
  EXPECT_GE(calls("/api/remote_file_version/list_backed_up_files"), 2u);
}

// Without the service's versions a backup with an index that holds no rows could only guess
// its numbers: it stops before it opens a job, and the next run numbers the files.
TEST_F(BackupTest, AFirstBackupThatCannotListTheServicesVersionsStopsBeforeItsJob) {
  auto a = write("a.txt", "a");
  setup.service().http().add_fault("POST", "/api/remote_file_version/list_backed_up_files",
                                   {.status = 500, .body = R"({"type":"Internal","data":null})"});
  auto records = run();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records.back().is<R::Failed>());
  EXPECT_TRUE(setup.service().backup_jobs(setup.user()).empty());
  EXPECT_TRUE(setup.service().file_versions(setup.user()).empty());

  records = run();
  EXPECT_EQ(records_of<R::FileCompleted>(records).size(), 1u);
  EXPECT_EQ(check(a), "");
}

TEST_F(ThreeFiles, AnExpiredStorageSignInFailsTheJobAfterMarkingTheStorage) {
  log::ScopedCapture log;
  BackupOptions expired{.storage_factory = [](const api::StorageCredentials&, const Uuid& id,
                                              bool) -> StorageResult<std::unique_ptr<StoragePort>> {
                          return std::unexpected(StorageError::auth_token_expired(id));
                        },
                        .files_in_flight = 1};
  const std::string reason = "Auth token expired for storage " + storage_id.to_string();
  auto progress = start_backup_job(setup.services(), setup.dek(), setup.keys(), setup.device_id(), config_id, expired);
  std::vector<R> records;
  while (auto r = progress.receive()) {
    if (r->is<R::Failed>()) {
      // Whoever sees the failure finds the storage marked already.
      EXPECT_EQ(setup.service().storages(setup.user()).at(0).status, "AuthTokenExpired");
    }
    records.push_back(*r);
  }
  EXPECT_EQ(kinds(records), (Kinds{"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "Failed"}));
  EXPECT_EQ(records.back().as<R::Failed>(), (R::Failed{reason, std::nullopt}));
  auto marking = setup.service().http().requests_to("POST", "/api/remote_storage/update_status");
  ASSERT_EQ(marking.size(), 1u);
  EXPECT_EQ(marking[0].body, R"({"id":")" + storage_id.to_string() + R"(","status":"AuthTokenExpired"})");
  auto job = only_job();
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.error_message, reason);
  ASSERT_EQ(job.files.size(), 1u);
  EXPECT_EQ(job.files[0].status, "failed");
  EXPECT_EQ(job.files[0].error_message, reason);
  EXPECT_TRUE(setup.service().file_versions(setup.user()).empty());
  for (const char* line : {"Storage adaptor creation failed — marking job file as failed",
                           "Backup job failed — marking as failed in DB", "Backup failed config_id="})
    EXPECT_TRUE(log.contains(line)) << line;

  setup.service().http().add_fault("POST", "/api/remote_storage/update_status",
                                   {.status = 500, .body = R"({"type":"Internal"})"});
  records = run(expired);
  EXPECT_EQ(records.back().as<R::Failed>().reason, reason) << "sent all the same";
  EXPECT_TRUE(log.contains("Failed to mark storage as AuthTokenExpired storage_id=" + storage_id.to_string()));

  // With all three in flight the run stops at the first file just the same; later files
  // under way by then have their job files failed with the run's error.
  expired.files_in_flight = 3;
  records = run_config(config2, expired);
  const std::string reason2 = "Auth token expired for storage " + storage2_id.to_string();
  EXPECT_EQ(kinds(records), (Kinds{"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "Failed"}));
  EXPECT_EQ(records.back().as<R::Failed>().reason, reason2);
  auto job2 = jobs_of(config2).at(0);
  EXPECT_EQ(job2.status, "failed");
  EXPECT_EQ(job2.error_message, reason2);
  ASSERT_GE(job2.files.size(), 1u);
  for (const auto& f : job2.files) EXPECT_EQ(f.status + ": " + f.error_message.value_or(""), "failed: " + reason2);
  EXPECT_TRUE(setup.service().file_versions(setup.user()).empty());
}

TEST_F(ThreeFiles, AMissingStorageFolderFailsTheJobAtItsFirstFile) {
  std::filesystem::remove_all(store);
  auto records = run();
  EXPECT_EQ(kinds(records), (Kinds{"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "Failed"}));
  const std::string reason = "Not found: storage directory does not exist: " + store.string();
  EXPECT_EQ(records.back().as<R::Failed>().reason, reason);
  EXPECT_EQ(only_job().files.at(0).error_message, reason);
  EXPECT_EQ(only_job().status, "failed");
  EXPECT_FALSE(std::filesystem::exists(store)) << "nothing is created";
}

TEST_F(BackupTest, AnObjectTheServiceDoesNotKnowIsUploadedAgainAndItsNonceRecorded) {
  std::string content = random_text(kChunk + 10, 6);
  auto file = write("f.bin", content);
  auto key = chunk_object_key(setup.user_id(), sha256(as_bytes(std::string_view(content).substr(0, kChunk))));
  ASSERT_TRUE(storage.put(key, Bytes(100, 7)));  // left by a run that never registered it

  log::ScopedCapture log;
  auto chunks = records_of<R::ChunkUploaded>(run());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_FALSE(chunks[0].deduplicated);
  EXPECT_EQ(chunks[0].uploaded_size, 0u);
  EXPECT_TRUE(
      log.contains("Stale S3 chunk detected (exists in S3 but not in DB). Re-uploading. chunk_index=0 hash=" + key));
  EXPECT_EQ(setup.service().chunks(setup.user()).at(0).storage_meta_updates, 1);
  EXPECT_EQ(check(file), "");
}

// The chunks' nonces come from their bytes: the objects written again are the very objects
// written first, so a record naming either writer's nonce opens them.
TEST_F(BackupTest, AnObjectWrittenAgainForAChunkTheServiceKnewIsTheSameObjectUnderTheSameNonce) {
  auto file = write("f.bin", random_text(kChunk + 10, 7));
  run();
  auto stored_objects = [&] {  // name -> SHA-256 of the bytes
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(store))
      if (e.is_regular_file()) out[e.path().filename().string()] = hex_encode(sha256(as_bytes(read_file(e.path()))));
    return out;
  };
  auto recorded_nonces = [&] {
    std::map<std::string, ServiceBytes> out;
    for (const auto& chunk : setup.service().chunks(setup.user()))
      out[chunk.storage_meta.key] = chunk.storage_meta.encryption.value().nonce;
    return out;
  };
  const auto first_objects = stored_objects();
  const auto first_nonces = recorded_nonces();
  ASSERT_EQ(first_objects.size(), 2u);
  std::filesystem::remove_all(store / setup.user());  // the objects are gone, the records stay
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));

  auto chunks = records_of<R::ChunkUploaded>(run());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_FALSE(chunks[0].deduplicated);
  EXPECT_GT(chunks[0].uploaded_size, 0u);
  for (const auto& chunk : setup.service().chunks(setup.user())) EXPECT_EQ(chunk.storage_meta_updates, 1);
  EXPECT_EQ(stored_objects(), first_objects);
  EXPECT_EQ(recorded_nonces(), first_nonces);
  EXPECT_EQ(check(file), "");
}

TEST_F(ThreeFiles, AJobWithoutListenerRunsToItsEnd) {
  log::ScopedCapture log;
  { auto dropped = start_backup_job(setup.services(), setup.dek(), setup.keys(), setup.device_id(), config_id); }
  ASSERT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30)));
  EXPECT_EQ(only_job().status, "completed");
  for (const auto& f : {a, b, c}) EXPECT_EQ(check(f), "");
  EXPECT_FALSE(log.contains("Backup result channel closed"));

  // The refusal comes only once nobody listens any more: a refusal answered first would be
  // queued while the receiver still stood.
  std::promise<void> dropped_first;
  setup.service().http().add_fault("POST", "/api/backup_config/get",
                                   {.status = 404,
                                    .body = R"({"type":"NotFound","data":{"resource":"backup config"}})",
                                    .release = dropped_first.get_future().share()});
  { auto dropped = start_backup_job(setup.services(), setup.dek(), setup.keys(), setup.device_id(), config_id); }
  dropped_first.set_value();
  ASSERT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30)));
  const std::string id = config_id.to_string();
  EXPECT_TRUE(
      log.contains("Backup failed config_id=" + id + " error=Not found: The requested backup config was not found."))
      << log.text();
  EXPECT_TRUE(log.contains("Backup result channel closed — UI may not receive failure notification config_id=" + id));
}

TEST_F(ThreeFiles, ASecondJobOfTheSameConfigurationIsRefusedWhileTheFirstRuns) {
  setup.service().http().add_fault("POST", "/api/backup_config/get",
                                   {.kind = Fault::Kind::Delay, .delay = std::chrono::milliseconds(500)});
  auto first = start_backup_job(setup.services(), setup.dek(), setup.keys(), setup.device_id(), config_id);
  while (calls("/api/backup_config/get") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto second = run();
  EXPECT_EQ(kinds(second), (Kinds{"Failed"}));
  EXPECT_EQ(second[0].as<R::Failed>().reason, "Validation error: A backup of this configuration is already running");
  std::vector<R> records;
  while (auto r = first.receive()) records.push_back(*r);
  EXPECT_EQ(kinds(records), kWholeRun);
  EXPECT_EQ(kinds(run()).back(), "Completed") << "the next job may start as soon as the queue has closed";
}

// The session ends while b is being stored: the job stops at its next step and ends at the
// service as failed, with a's job file completed and b's failed, so that its counts say what
// the run did; nothing after a counts as backed up.
TEST_F(ThreeFiles, AStoppedJobEndsAtTheServiceWithWhatItDid) {
  const std::string stopped = "Internal error: " + std::string(kBackupStopped);
  for (std::size_t in_flight : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(in_flight);
    const Uuid& config = in_flight == 1 ? config_id : config2;
    // The session's end is what releases the held put.
    auto held = std::make_shared<HeldOperation>();
    auto options =
        scripted(hold_until_released(FaultyStorage::Op::Put, b_key(1), held), in_flight == 1 ? store : store2);
    options.stop = held->release.get_token();
    options.files_in_flight = in_flight;
    auto progress = start_backup_job(setup.services(), setup.dek(), setup.keys(), setup.device_id(), config, options);
    held->reached.wait();
    held->release.request_stop();
    std::vector<R> records;
    while (auto r = progress.receive()) records.push_back(*r);

    ASSERT_FALSE(records.empty());
    ASSERT_TRUE(records.back().is<R::Failed>()) << kinds(records).back();
    EXPECT_EQ(records.back().as<R::Failed>().reason, stopped);
    EXPECT_TRUE(records_of<R::Completed>(records).empty());
    auto job = jobs_of(config).at(0);
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.error_message, stopped);
    std::map<std::string, std::string> ended;  // by file, as the job file ended
    for (const auto& f : job.files)
      for (const auto& path : {a, b, c})
        if (auto index = compute_blind_index(path.string(), setup.keys().index_key);
            f.blind_index == ServiceBytes(index.begin(), index.end()))
          ended[path.filename().string()] = f.status + ": " + f.error_message.value_or("");
    EXPECT_EQ(ended.size(), job.files.size());
    EXPECT_EQ(ended["a.txt"], "completed: ");
    EXPECT_EQ(ended["b.bin"], "failed: " + stopped);
    auto marked = marks_of(config);
    EXPECT_TRUE(marked[0]);
    EXPECT_FALSE(marked[1]);
    // c ran beside b only with several files in flight, and then counts as what it became.
    if (in_flight == 1) {
      EXPECT_FALSE(ended.contains("c.txt"));
    }
    if (ended.contains("c.txt")) {
      EXPECT_EQ(ended["c.txt"] == "completed: ", marked[2]) << ended["c.txt"];
    }
  }
  // The next run takes up what the stopped ones left.
  run();
  for (const auto& f : {a, b, c}) EXPECT_EQ(check(f), "");
}

// What the scan skips with an error is not backed up, and the run says so: each entry is a
// failed job file with the scan's reason (its name as the disk has it, which the report then
// shows as bytes), and the job ends "completed_with_errors" even when nothing else had to be
// backed up.
TEST_F(BackupTest, EntriesTheScanSkipsCountInTheRunAndItsReport) {
  write("good.txt", "kept");
  write("caf\xE9.txt", "latin-1 name");
  write("caf\xFF.txt", "another");
  std::filesystem::create_symlink(source / "nowhere", source / "dangling");
  const std::string reason_name = "Name is not valid UTF-8; skipped";
  const std::string reason_link = "Error reading metadata: No such file or directory (os error 2)";
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n == 0 ? "a run with a file to back up" : "a run with nothing else to do");
    auto records = run();
    auto scanned = records_of<R::IndexUpdated>(records);
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0].files_failed, 3u);
    EXPECT_EQ(kinds(records).back(), "CleanupCompleted");
    EXPECT_EQ(records_of<R::Completed>(records).at(0).total_files, n == 0 ? 1u : 0u);

    auto jobs = setup.service().backup_jobs(setup.user());
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(n + 1));
    const auto& job = jobs.back();
    EXPECT_EQ(job.status, "completed_with_errors");
    EXPECT_EQ(job.error_message, "3 file(s) not backed up (0 failed, 3 skipped by the scan)");
    auto detail = setup.services().backup_job_api.detail({*Uuid::parse_hyphenated(job.id)});
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->job.total_files_failed, 3);
    auto shown = decrypt_backup_job_detail(std::move(detail->job), setup.keys().metadata_key);
    ASSERT_TRUE(shown) << shown.error().to_string();
    std::map<std::string, std::string> failed;  // the name's bytes, or its text, and the reason
    for (const auto& f : shown->files) {
      if (f.status != "failed") continue;
      std::string name =
          f.file_path_bytes ? std::string(f.file_path_bytes->begin(), f.file_path_bytes->end()) : f.file_path;
      failed[name] = f.error_message.value_or("");
      if (f.file_path_bytes) {
        EXPECT_NE(f.file_path.find("caf\uFFFD.txt"), std::string::npos) << f.file_path;
      }
    }
    EXPECT_EQ(failed, (std::map<std::string, std::string>{{(source / "caf\xE9.txt").string(), reason_name},
                                                          {(source / "caf\xFF.txt").string(), reason_name},
                                                          {(source / "dangling").string(), reason_link}}));
  }
}

}  // namespace
}  // namespace vm::test
