// Restore jobs against the loopback service double and real local-folder storages: the
// records a job sends, what it leaves on the service, and how it refuses data that would
// restore wrongly.
#include "applications/restore/restore_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "domain/encrypted_name.h"
#include "doubles/common/loopback_http_server.h"
#include "doubles/storage/faulty_storage.h"
#include "log/log.h"
#include "runtime/detached.h"
#include "support/backup/backup_world.h"
#include "support/files/bytes.h"
#include "support/files/file_modes.h"
#include "support/files/temp_dir.h"
#include "support/processes/scoped_env.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using api::OverwriteBehavior;
using api::RestoreDestination;
using api::RestoreResult;
using test::read_file;

// The backups in these tests cut files into pieces of this size: 2 * kChunk + 10 bytes is 4194314
// and gives chunks of 2097152, 2097152 and 10 bytes, while kChunk + 1 gives two. Several
// expectations spell such sums out as literals, so they have to change together with this value.
constexpr std::uint64_t kChunk = 2 * 1024 * 1024;

// GoogleTest builds a new fixture for each test, so no storage, job or restored file carries over
// from one test to the next. Within one test the jobs add up at the service, which is why tests
// that restore repeatedly look at the newest job or compare counts.
class RestoreJob : public testing::Test {
 protected:
  RestoreJob() {
    fs::create_directories(dir / "storage");
    fs::create_directories(dir / "src");
    auto storage = world.add_local_storage(dir / "storage");
    // The source path is stored as the config's root. A restored file lands at its recorded path
    // with this root taken off: `src/docs/big.bin` restored to `out` becomes `out/docs/big.bin`.
    config = {world.add_config(storage, (dir / "src").string()), storage, (dir / "src").string()};
  }

  fs::path src(std::string_view rel) const { return dir / "src" / rel; }
  // The third field stays empty here because it carries the storage id of a RemoteStorage
  // destination. The folder need not exist yet, since the restore makes it, and several tests rely
  // on its absence as proof that nothing was written.
  RestoreDestination to(const fs::path& folder) const {
    return {RestoreDestination::Kind::CustomPath, folder.string(), {}};
  }
  std::string user() const { return world.user_id().to_string(); }
  // Calls `back()` on the service's list, which is undefined for an empty list, so a test must
  // first have brought a job as far as being recorded at the service.
  test::RestoreJobRecord last_job() { return world.service().restore_jobs(user()).back(); }
  // The last job with its file records in the order of `selections` (each version chosen
  // once): files in flight record themselves at the service in the order they get there.
  test::RestoreJobRecord last_job(const std::vector<RestoreFileSelection>& selections) {
    auto job = last_job();
    std::vector<test::RestoreJobFileRecord> ordered;
    // A selection the service has no record of is passed over, and the size check below then
    // catches the opposite case, a record that belongs to no selection: two records but one
    // selection give 1 against 2. Callers that index into the result therefore assert its size
    // themselves.
    for (const auto& s : selections) {
      auto it =
          std::ranges::find(job.files, s.version_id.to_string(), &test::RestoreJobFileRecord::remote_file_version_id);
      if (it != job.files.end()) ordered.push_back(*it);
    }
    EXPECT_EQ(ordered.size(), job.files.size());
    job.files = std::move(ordered);
    return job;
  }
  std::vector<RestoreResult> restore(std::vector<RestoreFileSelection> selections, RestoreDestination destination,
                                     OverwriteBehavior overwrite = OverwriteBehavior::Overwrite) {
    return world.restore(config, std::move(selections), std::move(destination), overwrite);
  }
  std::vector<api::RestoreChunkInfo> chunks_of(const RestoreFileSelection& s) const {
    return world.services().chunk_api.version_chunks(s.version_id).value().chunks;
  }
  // The next chunk list the service sends is `chunks`.
  void serve_chunk_list(std::vector<api::RestoreChunkInfo> chunks) {
    // The reply is a well-formed 200, so whatever refuses the list afterwards is the job's own
    // checking and not its handling of a failed request.
    world.service().http().add_fault("POST", "/api/chunk/version-chunks",
                                     {.kind = test::Fault::Kind::Reply,
                                      .status = 200,
                                      .body = json::to_json(api::GetFileVersionChunksResponse{chunks})});
  }

  // Storages whose reads of `key` wait until `hold` is released.
  StorageFactory holding(const std::string& key, std::shared_ptr<test::HeldOperation> hold) const {
    // The script is built once and copied into the storages this factory makes, so they share one
    // `hold`: whichever of them is asked for `key` waits, and a single release frees it. Reads of
    // other keys and other operations pass through to the real storage.
    return [script = test::hold_until_released(test::FaultyStorage::Op::Get, key, std::move(hold)),
            inner = world.storages()](const api::StorageCredentials& credentials, const Uuid& id,
                                      bool restored) -> StorageResult<std::unique_ptr<StoragePort>> {
      auto storage = inner(credentials, id, restored);
      if (!storage) return storage;
      return std::make_unique<test::FaultyStorage>(std::move(*storage), script);
    };
  }

  // The service records the file of `selection` only `late` after it was asked to.
  void record_late(const RestoreFileSelection& selection, std::chrono::milliseconds late) {
    // The request is recognised by the version id in its body, so the delay hits this file's
    // record while requests for the other files go through at once. The id is copied into the
    // predicate because the request comes after this call has returned.
    world.service().http().add_fault("POST", "/api/restore_job/file/create",
                                     {.kind = test::Fault::Kind::Delay,
                                      .delay = late,
                                      .when = [id = selection.version_id.to_string()](const test::LoggedRequest& r) {
                                        return r.body.find(id) != std::string::npos;
                                      }});
  }

  // The constructor body fills `config` from the other two members, which are complete by then.
  // The paths a test uses lie below `dir`, so the clean-up of the temporary directory takes them
  // along.
  test::BackupWorld world;
  test::TempDir dir;
  test::BackupConfigRef config;
};

// Comparing a record as JSON text pins its field names, their order and its null fields as well as
// the values, which is the form a listener gets.
std::string json_of(const RestoreResult& r) { return json::to_json(r); }

// The records up to the first named `name` (with it).
std::vector<RestoreResult> records_until(Receiver<RestoreResult>& progress, std::string_view name) {
  std::vector<RestoreResult> records;
  // Ends at the named record or when the channel closes, whichever comes first, so a job that ends
  // early can't hang the test. The receiver stays usable, and callers go on reading the later
  // records from it.
  while (auto record = progress.receive()) {
    records.push_back(std::move(*record));
    if (test::record_name(records.back()) == name) break;
  }
  return records;
}
// The path tells two kinds of failure apart: with a path the record is about one file, with
// `std::nullopt` it prints `"file_path":null` and is the job's own end.
std::string failed(std::string reason, std::optional<std::string> file_path) {
  return json_of(RestoreResult{RestoreResult::Failed{std::move(reason), std::move(file_path)}});
}

TEST_F(RestoreJob, RestoresTheChosenVersionsAndReportsEveryStep) {
  // The two files cover both ends of the chunk count: 4194314 bytes make three chunks, the last of
  // 10 bytes, and the empty file makes none. The empty file therefore adds nothing to the
  // verification, yet still has its own FileStarted and FileCompleted.
  test::write_random_file(src("docs/big.bin"), 2 * kChunk + 10, 1);
  test::write_file(src("empty.txt"), "");
  // The last argument is the version number that comes back in the FileStarted record, here 1 for
  // the big file.
  auto big = world.back_up(config, src("docs/big.bin"), 1);
  auto empty = world.back_up(config, src("empty.txt"), 3);
  auto records = restore({big, empty}, to(dir / "out"));

  // The positions used below follow from this list: 0 and 1 open the job, 2 to 4 verify chunks 0
  // to 2, 5 sums up, 6 to 10 belong to the big file, 11 and 12 to the empty one, and 13 ends the
  // job.
  EXPECT_EQ(
      test::record_names(records),
      (std::vector<std::string>{"ConfigLoaded", "VerifyingChunks", "ChunkVerified", "ChunkVerified", "ChunkVerified",
                                "IntegrityCheckComplete", "FileStarted", "ChunkDownloaded", "ChunkDownloaded",
                                "ChunkDownloaded", "FileCompleted", "FileStarted", "FileCompleted", "Completed"}));
  const std::string big_path = src("docs/big.bin").string();
  EXPECT_EQ(json_of(records[0]), R"({"ConfigLoaded":{"storage_id":")" + config.storage_id.to_string() + R"("}})");
  EXPECT_EQ(json_of(records[1]), R"({"VerifyingChunks":{"total_files":2,"total_chunks":3}})");
  EXPECT_EQ(json_of(records[4]),
            R"({"ChunkVerified":{"file_path":")" + big_path + R"(","chunk_index":2,"available":true}})");
  EXPECT_EQ(json_of(records[5]), R"({"IntegrityCheckComplete":{"total_chunks":3,"available":3,"missing":0}})");
  EXPECT_EQ(json_of(records[6]),
            R"({"FileStarted":{"file_path":")" + big_path + R"(","file_size":4194314,"version":1}})");
  // `bytes_restored` is a running total within the file: 2097152 after chunk 0, 4194304 after
  // chunk 1 and 4194314 after chunk 2, where it meets `file_size`.
  EXPECT_EQ(json_of(records[9]),
            R"({"ChunkDownloaded":{"file_path":")" + big_path +
                R"(","chunk_index":2,"chunk_size":10,"bytes_restored":4194314,"file_size":4194314}})");
  EXPECT_EQ(json_of(records[10]),
            R"({"FileCompleted":{"file_path":")" + big_path + R"(","total_chunks":3,"restored_bytes":4194314}})");
  EXPECT_EQ(json_of(records[13]), R"({"Completed":{"total_files":2,"total_bytes":4194314}})");

  EXPECT_EQ(test::file_digest(dir / "out/docs/big.bin"), test::file_digest(src("docs/big.bin")));
  EXPECT_EQ(fs::file_size(dir / "out/empty.txt"), 0u);

  auto job = last_job({big, empty});
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(job.destination_type, "custom_path");
  EXPECT_EQ(job.destination_prefix, (dir / "out").string());
  EXPECT_EQ(job.overwrite_behavior, "Overwrite");
  ASSERT_EQ(job.files.size(), 2u);
  EXPECT_EQ(job.files[0].status, "completed");
  EXPECT_EQ(job.files[0].restored_size, 4194314);
  EXPECT_EQ(job.files[0].chunks_completed, 3);
  EXPECT_EQ(job.files[0].destination_path, (dir / "out/docs/big.bin").string());
  EXPECT_EQ(job.files[0].remote_file_version_id, big.version_id.to_string());
  // Decrypting with the metadata key shows that the stored name and nonce belong together. A
  // failed decryption turns into "?", so it shows up as a plain mismatch instead of ending the
  // test.
  auto name = decrypt_to_string(job.files[0].encrypted_name, job.files[0].name_nonce, world.keys().metadata_key);
  EXPECT_EQ(name.value_or("?"), big_path) << "the service gets the path only encrypted";
  EXPECT_EQ(job.files[1].chunks_completed, 0);
  EXPECT_EQ(job.files[1].status, "completed");
}

// Objects sealed under random nonces, as every object was before chunk nonces were derived
// from the chunks' bytes, keep the nonces their records hold: a backup job that finds them
// stores only its own new chunk, and the old file and the new one both restore.
TEST_F(RestoreJob, ObjectsSealedUnderRandomNoncesRestoreBesideTheBackupJobsOwn) {
  test::write_random_file(src("old.bin"), 2 * kChunk + 10, 21);
  auto old = world.back_up(config, src("old.bin"), 1);
  // Collects the nonces in the order of the chunk list. `value()` demands that the chunks are
  // encrypted, so a record without encryption data fails the test here instead of leaving a gap in
  // the list.
  auto nonces = [&](const RestoreFileSelection& s) {
    std::vector<Bytes> out;
    for (const auto& c : chunks_of(s)) out.push_back(c.storage_meta.object_store.encryption.value().nonce);
    return out;
  };
  const auto old_nonces = nonces(old);

  const fs::path second_src = dir / "src2";
  // The new file repeats the first 4194304 bytes of the old one and ends in 18 bytes of its own.
  // Its chunks 0 and 1 are therefore equal to old ones byte for byte, and chunk 2 is new, whereas
  // the old file's chunk 2 had 10 other bytes.
  test::write_file(second_src / "new.bin", read_file(src("old.bin")).substr(0, 2 * kChunk) + "a chunk of its own");
  // The second config has its own source folder but the same storage id, and that shared storage
  // is where the backup can find the chunks of the first config's file.
  test::BackupConfigRef second{world.add_config(config.storage_id, second_src.string()), config.storage_id,
                               second_src.string()};
  auto uploaded = test::records_of<api::BackupResult::ChunkUploaded>(world.run_backup(second));
  ASSERT_EQ(uploaded.size(), 3u);
  EXPECT_TRUE(uploaded[0].deduplicated);
  EXPECT_TRUE(uploaded[1].deduplicated);
  EXPECT_FALSE(uploaded[2].deduplicated);
  auto fresh = world.backed_up(second);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(nonces(old), old_nonces) << "the old records keep their nonces";
  auto new_nonces = nonces(fresh[0]);
  ASSERT_EQ(new_nonces.size(), 3u);
  // Drops the nonce of the chunk that is the new file's own, so that the two shared ones can be
  // compared with the first two of the old file.
  new_nonces.pop_back();
  EXPECT_EQ(new_nonces, std::vector<Bytes>(old_nonces.begin(), old_nonces.begin() + 2))
      << "the shared chunks are the old objects";

  // Both directions matter: the old file must still open with its recorded nonces, and the new one
  // mixes two objects sealed earlier with one sealed by the backup job. Each goes through its own
  // config, since the config's root decides the restored path.
  EXPECT_EQ(test::record_names(restore({old}, to(dir / "out"))).back(), "Completed");
  EXPECT_EQ(test::record_names(world.restore(second, fresh, to(dir / "out2"))).back(), "Completed");
  EXPECT_EQ(test::file_digest(dir / "out/old.bin"), test::file_digest(src("old.bin")));
  EXPECT_EQ(test::file_digest(dir / "out2/new.bin"), test::file_digest(second_src / "new.bin"));
}

TEST_F(RestoreJob, AMissingChunkStopsTheJobBeforeAnythingIsWritten) {
  // kChunk + 1 bytes give `a` two chunks and `b` has one, hence three to verify. With two opening
  // records, three ChunkVerified, the summary and the failure, the job sends seven records.
  test::write_random_file(src("a.bin"), kChunk + 1, 2);
  test::write_random_file(src("b.bin"), 1000, 3);
  auto a = world.back_up(config, src("a.bin"), 1);
  auto b = world.back_up(config, src("b.bin"), 1);
  // In a local storage the object's key is its path below the storage folder. Deleting the file
  // directly leaves the service's records untouched, so the loss shows only when the job looks for
  // the object. Being chunk 1 of `a`, it is reported in record 3.
  fs::remove(dir / "storage" / chunks_of(a)[1].storage_meta.object_store.key);
  log::ScopedCapture log;
  // The service turns down the request that would end the job, so the failure has to reach the
  // listener although it can't be recorded. The log then holds both the refusal and the restore's
  // own failure.
  world.service().http().add_fault("POST", "/api/restore_job/complete",
                                   {.status = 500, .body = R"({"type":"Internal"})"});

  auto records = restore({a, b}, to(dir / "out"));
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(json_of(records[3]),
            R"({"ChunkVerified":{"file_path":")" + a.file_path + R"(","chunk_index":1,"available":false}})");
  EXPECT_EQ(json_of(records[5]), R"({"IntegrityCheckComplete":{"total_chunks":3,"available":2,"missing":1}})");
  const std::string reason = "Internal error: Pre-restore integrity check failed: 1 of 3 chunks missing from storage";
  EXPECT_EQ(json_of(records[6]), R"({"Failed":{"reason":")" + reason + R"(","file_path":null}})");
  // The destination folder doesn't exist either: the check covers the chunks of both files before
  // a folder is made, so the intact `b` isn't restored and the service has no file records for the
  // job.
  EXPECT_FALSE(fs::exists(dir / "out"));
  auto job = last_job();
  EXPECT_TRUE(job.files.empty());
  EXPECT_TRUE(log.contains("Failed to mark restore job as failed")) << "the completion was refused once";
  EXPECT_TRUE(log.contains("Restore failed"));
  EXPECT_EQ(job.status, "running") << "the double refused the one completion";
}

TEST_F(RestoreJob, ChunkListsAreTakenInIndexOrderAndRefusedWhenIncomplete) {
  test::write_random_file(src("f.bin"), 2 * kChunk + 5, 4);
  // The version is 4194309 bytes in chunks of 2097152, 2097152 and 5. The lists below are
  // variations of this true one, each wrong in a single respect.
  auto f = world.back_up(config, src("f.bin"), 1);
  auto listed = chunks_of(f);

  // The order of the reply alone is no reason to refuse: indexes 2, 1, 0 are complete once sorted.
  // The digest matters here, because writing the chunks as they were listed would yield a file of
  // the right length with the wrong contents.
  std::vector<api::RestoreChunkInfo> reversed(listed.rbegin(), listed.rend());
  serve_chunk_list(reversed);
  auto records = restore({f}, to(dir / "reordered"));
  EXPECT_EQ(test::record_name(records.back()), "Completed") << json_of(records.back());
  EXPECT_EQ(test::file_digest(dir / "reordered/f.bin"), test::file_digest(src("f.bin")));

  auto with_gap = listed;
  // Leaves indexes 0 and 2, so the first index missing from the run is 1.
  with_gap.erase(with_gap.begin() + 1);
  auto repeated = listed;
  // Makes the indexes 0, 1, 1. There are still three entries, so counting them would not reveal
  // the mistake.
  repeated[2] = repeated[1];
  auto resized = listed;
  // The indexes stay complete, so this list can be caught only by its sum: 2097152 + 2097152 + 6
  // is 4194310, one byte more than the version has.
  resized[2].size += 1;
  const std::string prefix = "Internal error: Chunk list of file version " + f.version_id.to_string();
  const std::pair<std::vector<api::RestoreChunkInfo>, std::string> cases[] = {
      {with_gap, prefix + " lacks chunk 1"},
      {repeated, prefix + " repeats chunk 1"},
      {resized, prefix + " holds 4194310 bytes, not the version's 4194309"},
  };
  for (const auto& [chunks, reason] : cases) {
    serve_chunk_list(chunks);
    records = restore({f}, to(dir / "refused"));
    // No VerifyingChunks record appears, so the refusal comes before the storage is asked about
    // the chunks. The job already exists at the service by then, which is why it must end there as
    // failed with the same reason.
    EXPECT_EQ(test::record_names(records), (std::vector<std::string>{"ConfigLoaded", "Failed"}));
    EXPECT_EQ(records.back().as<RestoreResult::Failed>()->reason, reason);
    EXPECT_FALSE(fs::exists(dir / "refused"));
    EXPECT_EQ(last_job().status, "failed");
    EXPECT_EQ(last_job().error_message, reason);
  }
}

// A failure of one file (a chunk that does not decrypt, a file where its folder should be)
// fails that file alone: the files after it are restored and the job ends with errors.
TEST_F(RestoreJob, AFileThatFailsFailsAloneAndTheOthersGoOn) {
  const std::vector<std::string> names = {"f1", "f2", "f3", "sub/f4", "f5"};
  std::vector<RestoreFileSelection> files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Different seeds give the files different contents, so the object damaged below belongs to f2
    // alone and the other files can't fail along with it.
    test::write_random_file(src(names[i]), 3000, 10 + static_cast<int>(i));
    files.push_back(world.back_up(config, src(names[i]), 1));
  }
  auto object = dir / "storage" / chunks_of(files[1])[0].storage_meta.object_store.key;
  auto bytes = read_file(object);
  // Flips one bit of the stored object and leaves its length alone. The check before the restore
  // finds the object present and reports five available chunks, and the damage comes out only when
  // the chunk is decrypted.
  bytes[7] ^= 0x20;
  test::write_file(object, bytes);
  // f2 has an older copy at the destination, which must survive: the failed restore may not
  // replace it with partial data or remove it.
  test::write_file(dir / "out/f2", "f2 before");
  test::write_file(dir / "out/sub", "a file where the folder of f4 would go");
  // The files are in flight together: f1 is still waiting for its record when the others end.
  record_late(files[0], std::chrono::milliseconds(300));

  auto records = restore(files, to(dir / "out"));
  std::vector<std::string> want = {"ConfigLoaded", "VerifyingChunks"};
  want.insert(want.end(), 5, "ChunkVerified");
  want.push_back("IntegrityCheckComplete");
  // A failed file has no ChunkDownloaded here: f2 fails at its single chunk, and f4 has no folder
  // to be written in. The first eight records are the opening and verification, f1 takes 8 to 10
  // and f2 takes 11 and 12, so record 12 is the failure of f2.
  for (const char* outcome : {"FileCompleted", "Failed", "FileCompleted", "Failed", "FileCompleted"}) {
    want.push_back("FileStarted");
    if (std::string_view(outcome) == "FileCompleted") want.push_back("ChunkDownloaded");
    want.push_back(outcome);
  }
  want.push_back("Completed");
  EXPECT_EQ(test::record_names(records), want);
  const std::string reason = "Internal error: Encryption failed";
  EXPECT_EQ(json_of(records[12]), failed(reason, files[1].file_path));
  // The totals count what was restored: three files of 3000 bytes, without the two that failed.
  EXPECT_EQ(json_of(records.back()), R"({"Completed":{"total_files":3,"total_bytes":9000}})");
  EXPECT_EQ(read_file(dir / "out/f2"), "f2 before");
  for (const char* done : {"f1", "f3", "f5"})
    EXPECT_EQ(test::file_digest(dir / "out" / done), test::file_digest(src(done)));

  auto job = last_job(files);
  EXPECT_EQ(job.status, "completed_with_errors");
  EXPECT_EQ(job.error_message, "2 file(s) failed during restore");
  ASSERT_EQ(job.files.size(), 5u);
  const char* statuses[] = {"completed", "failed", "completed", "failed", "completed"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(job.files[i].status, statuses[i]) << names[i];
  EXPECT_EQ(job.files[1].error_message, reason);
  // The intended path is recorded even for a failed file, because the failure came after a valid
  // destination had been worked out.
  EXPECT_EQ(job.files[1].destination_path, (dir / "out/f2").string());
  EXPECT_EQ(job.files[3].destination_path, (dir / "out/sub/f4").string());
  EXPECT_TRUE(job.files[3].error_message.value_or("").starts_with("Internal error: Not a directory"))
      << *job.files[3].error_message;
}

// Every name the catalogue holds fits on the way back: 255 bytes in ASCII, in two-byte and
// in three-byte UTF-8, in every overwrite behaviour.
TEST_F(RestoreJob, NamesOfTheLongestLengthAreRestored) {
  // Each name comes to 255 bytes, the usual limit of Linux file systems for one name: 251 + 4,
  // then 127 * 2 + 1, then 85 * 3. A temporary name made by adding a suffix to one of them would
  // be too long to create.
  std::string two_byte;
  for (int i = 0; i < 127; ++i) two_byte += "\xc3\xa9";  // é
  const std::vector<std::string> names = {std::string(251, 'a') + ".txt", two_byte + "x", [] {
                                            std::string s;
                                            for (int i = 0; i < 85; ++i) s += "\xe6\x97\xa5";  // 日
                                            return s;
                                          }()};
  std::vector<RestoreFileSelection> files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(names[i].size(), 255u);
    test::write_random_file(src("long") / names[i], 5000, 80 + static_cast<int>(i));
    files.push_back(world.back_up(config, src("long") / names[i], 1));
  }
  for (auto behavior : {OverwriteBehavior::Overwrite, OverwriteBehavior::KeepBoth, OverwriteBehavior::SkipIfExists}) {
    SCOPED_TRACE(std::string(json::enum_name(behavior)));
    // Starting from an empty destination means the names are free in each round. KeepBoth then has
    // no reason to add a number and SkipIfExists nothing to skip, so the three behaviours give the
    // same three files and 15000 bytes.
    fs::remove_all(dir / "out");
    auto records = restore(files, to(dir / "out"), behavior);
    EXPECT_EQ(json_of(records.back()), R"({"Completed":{"total_files":3,"total_bytes":15000}})");
    EXPECT_EQ(last_job().status, "completed");
    for (const auto& name : names)
      EXPECT_EQ(test::file_digest(dir / "out/long" / name), test::file_digest(src("long") / name));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "out/long")) ++entries;
    EXPECT_EQ(entries, 3u) << "a temporary file stayed behind";
  }
}

// A restored file gets back the modification time its backup recorded; the folders the
// restore made keep the time they were made.
TEST_F(RestoreJob, RestoredFilesGetTheirRecordedModificationTime) {
  test::write_random_file(src("deep/er/dated.bin"), 3000, 90);
  auto file = world.back_up(config, src("deep/er/dated.bin"), 1);
  // The time is changed in the selection after the backup, so the restore must be taking it from
  // there. It lies far in the past and has a nanosecond part, which shows both a missing time
  // stamp and one cut to whole seconds.
  file.modified_at = DateTime::from_unix(1'500'000'000, 123'456'789);
  // The five seconds leave room for file systems whose time stamps lag behind the clock. A folder
  // wrongly given the file's old time would still fall years short of this mark.
  auto before = fs::file_time_type::clock::now() - std::chrono::seconds(5);
  for (auto behavior : {OverwriteBehavior::Overwrite, OverwriteBehavior::KeepBoth}) {
    SCOPED_TRACE(std::string(json::enum_name(behavior)));
    fs::remove_all(dir / "out");
    auto records = restore({file}, to(dir / "out"), behavior);
    ASSERT_EQ(test::record_name(records.back()), "Completed") << json_of(records.back());
    // `stat` gives seconds and nanoseconds since the Unix epoch, the same units the time was made
    // from, so no conversion from the clock of `std::filesystem` comes between them.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out/deep/er/dated.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
    EXPECT_GT(fs::last_write_time(dir / "out/deep"), before);
  }
}

TEST_F(RestoreJob, ExistingLocalFilesAreReplacedKeptBesideOrSkipped) {
  test::write_random_file(src("sub/report.pdf"), 5000, 20);
  auto file = world.back_up(config, src("sub/report.pdf"), 1);
  const std::string fresh = read_file(src("sub/report.pdf"));
  // `report` is the content expected under the file's own name and `beside` that of `report
  // (1).pdf`, where an empty string means that no such file may exist. `status` is what the
  // service holds for the file, not for the job.
  struct Case {
    OverwriteBehavior behavior;
    std::string last_record;
    std::string report, beside, status;
  };
  const Case cases[] = {
      {OverwriteBehavior::Overwrite, "Completed", fresh, "", "completed"},
      {OverwriteBehavior::KeepBoth, "Completed", "old", fresh, "completed"},
      {OverwriteBehavior::SkipIfExists, "Completed", "old", "", "skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(json::enum_name(c.behavior)));
    fs::remove_all(dir / "out");
    // The existing file differs from the backup in content and length, so the content found
    // afterwards tells which of the two holds the name.
    test::write_file(dir / "out/sub/report.pdf", "old");
    auto records = restore({file}, to(dir / "out"), c.behavior);
    EXPECT_EQ(test::record_name(records.back()), c.last_record);
    EXPECT_EQ(read_file(dir / "out/sub/report.pdf"), c.report);
    EXPECT_EQ(fs::exists(dir / "out/sub/report (1).pdf"), !c.beside.empty());
    if (!c.beside.empty()) {
      EXPECT_EQ(read_file(dir / "out/sub/report (1).pdf"), c.beside);
    }
    EXPECT_EQ(last_job().files.at(0).status, c.status);
  }
  // The last round above left "old" in place, so this restore skips again. The chunk is verified
  // all the same: records 0 to 3 are the opening, one ChunkVerified and the summary, so the file
  // starts at 4. In the totals the skipped file counts as one file with 0 bytes.
  auto skipped = restore({file}, to(dir / "out"), OverwriteBehavior::SkipIfExists);
  EXPECT_EQ(test::record_names(skipped).at(4), "FileStarted");
  EXPECT_EQ(json_of(skipped.at(5)), R"({"FileSkipped":{"file_path":")" + file.file_path + R"("}})");
  EXPECT_EQ(json_of(skipped.at(6)), R"({"Completed":{"total_files":1,"total_bytes":0}})");
  EXPECT_EQ(last_job().files.at(0).destination_path, (dir / "out/sub/report.pdf").string());
}

TEST_F(RestoreJob, RestoredPathsThatWouldLeaveTheChosenFolderFailTheFile) {
  test::write_random_file(src("x.txt"), 100, 30);
  // Without the source root the first path leaves `../escaped.txt`, whose first segment is
  // refused. The second is the source folder itself with a trailing slash, which leaves no file
  // name below it.
  const std::pair<std::string, std::string> cases[] = {
      {src("../escaped.txt").string(), "Validation error: unsafe restore destination path segment: .."},
      {src("").string(), "Validation error: restore destination path must be relative"},
  };
  for (const auto& [recorded, reason] : cases) {
    // The fourth argument replaces the path the backup records, while the content still comes from
    // `x.txt`. The catalogue thus holds a path that a backup of that file would not have recorded.
    auto file = world.back_up(config, src("x.txt"), 1, recorded);
    auto records = restore({file}, to(dir / "out"));
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(json_of(records[records.size() - 2]), failed(reason, recorded));
    EXPECT_EQ(last_job().status, "completed_with_errors");
    // Seen from `src` as well as from `out`, `../escaped.txt` would end up at this place, so one
    // check covers both. The absent `out` shows that the path is refused before a folder is made.
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir / "out"));
    // No destination is recorded, because none could be worked out from the refused path.
    EXPECT_EQ(last_job().files.at(0).destination_path, std::nullopt);
  }
}

// A link planted at any level of a restored path, below the custom folder, the download
// folder or the source folder of an original-path restore, fails that file (and the job)
// naming the link, and nothing is written where it points. A link at the file's own name is
// replaced by the restored file; the base folder itself may be a link (it is resolved once).
TEST_F(RestoreJob, LinksBelowTheDestinationAreNeverFollowed) {
  test::write_random_file(src("a/b/c.txt"), 3000, 70);
  auto file = world.back_up(config, src("a/b/c.txt"), 1);
  // Taken before the loop, because the rounds for the original path delete the source folder with
  // the file in it. The restore itself needs only the storage.
  const auto digest = test::file_digest(src("a/b/c.txt"));
  const fs::path elsewhere = dir / "elsewhere";
  const fs::path home = dir / "home";
  // HOME points into the temporary directory, so that the download folder is the test's own. With
  // XDG_CONFIG_HOME unset, a setting of the machine running the test can't name another one.
  test::ScopedEnv home_env("HOME", home.string()), config_env("XDG_CONFIG_HOME", std::nullopt);
  struct Base {
    std::string name;
    RestoreDestination destination;
    fs::path folder;
  };
  // `folder` is where `a/b/c.txt` will be looked for, and with it the place for the links: the
  // destination itself for a custom folder, `Downloads` below HOME, and the source folder for the
  // original path.
  const Base bases[] = {
      {"custom folder", to(dir / "out"), dir / "out"},
      {"download folder", {RestoreDestination::Kind::DownloadFolder, {}, {}}, home / "Downloads"},
      {"original path", {RestoreDestination::Kind::OriginalPath, {}, {}}, dir / "src"},
  };
  const std::pair<std::string, std::string> links[] = {{"a", ""}, {"a/b", "a"}};  // the link, the folders above it
  for (const auto& base : bases) {
    // The first round makes `a` a link directly in the base folder, the second makes `a` a real
    // folder and `a/b` the link. Checking just the first or just the last folder of the path would
    // miss one of the two.
    for (const auto& [link, above] : links) {
      SCOPED_TRACE(base.name + ", link at " + link);
      // `remove_all` removes a link itself without following it, so clearing the base folder
      // doesn't touch `elsewhere`. That folder is emptied separately, so that a file found there
      // later must come from this round.
      fs::remove_all(base.folder);
      fs::remove_all(elsewhere);
      fs::create_directories(elsewhere);
      fs::create_directories(base.folder / above);
      fs::create_directory_symlink(elsewhere, base.folder / link);
      auto records = restore({file}, base.destination);
      const std::string reason =
          "Validation error: restore destination path passes through a symbolic link: " + (base.folder / link).string();
      ASSERT_GE(records.size(), 2u);
      EXPECT_EQ(json_of(records[records.size() - 2]), failed(reason, file.file_path));
      EXPECT_TRUE(fs::is_empty(elsewhere)) << "the restore wrote through the link";
      EXPECT_EQ(last_job().status, "completed_with_errors");
    }
    SCOPED_TRACE(base.name + ", link at the file's own name");
    fs::remove_all(base.folder);
    fs::remove_all(elsewhere);
    // Here the link stands where the restored file goes. The victim must keep its text and the
    // name must then yield the restored content, and both can hold only if the link was replaced,
    // as writing through it would have changed the victim.
    test::write_file(elsewhere / "victim", "untouched");
    fs::create_directories(base.folder / "a/b");
    fs::create_symlink(elsewhere / "victim", base.folder / "a/b/c.txt");
    auto records = restore({file}, base.destination);
    EXPECT_EQ(test::record_name(records.back()), "Completed") << json_of(records.back());
    EXPECT_EQ(read_file(elsewhere / "victim"), "untouched");
    EXPECT_EQ(test::file_digest(base.folder / "a/b/c.txt"), digest);
  }

  // The download folder itself a link: the user's own set-up, followed once.
  fs::remove_all(home);
  fs::create_directories(home);
  fs::create_directories(dir / "downloads-elsewhere");
  fs::create_directory_symlink(dir / "downloads-elsewhere", home / "Downloads");
  auto records = restore({file}, {RestoreDestination::Kind::DownloadFolder, {}, {}});
  EXPECT_EQ(test::record_name(records.back()), "Completed") << json_of(records.back());
  EXPECT_EQ(test::file_digest(dir / "downloads-elsewhere/a/b/c.txt"), digest);
}

// Restored in place or beside, a private file stays private: the one replaced keeps its
// bits, the new one beside it is 0600, whatever the umask.
TEST_F(RestoreJob, RestoredFilesKeepOrGetPrivateModes) {
  // A umask can only take permission bits away. With the loosest one, a file or folder the restore
  // creates with wider permissions shows them, instead of being narrowed by the settings of the
  // machine.
  test::ScopedUmask loosest;
  test::write_random_file(src("secret.txt"), 500, 80);
  ::chmod(src("secret.txt").c_str(), 0600);
  auto file = world.back_up(config, src("secret.txt"), 1);
  const RestoreDestination original{RestoreDestination::Kind::OriginalPath, {}, {}};
  ASSERT_EQ(test::record_name(restore({file}, original).back()), "Completed");
  EXPECT_EQ(test::file_mode(src("secret.txt")), 0600u);
  // The original name is taken by the file just restored, so KeepBoth creates a new file. It has
  // no predecessor to copy permissions from, which makes this a different case from the one
  // before.
  ASSERT_EQ(test::record_name(restore({file}, original, OverwriteBehavior::KeepBoth).back()), "Completed");
  EXPECT_EQ(test::file_mode(src("secret (1).txt")), 0600u);
  ::chmod(src("secret.txt").c_str(), 0750);
  // 0750 is neither the mode at backup time nor the one for new files, so finding it afterwards
  // shows that the mode came from the file being replaced.
  ASSERT_EQ(test::record_name(restore({file}, original).back()), "Completed");
  EXPECT_EQ(test::file_mode(src("secret.txt")), 0750u);
  // Neither `fresh` nor `fresh/out` exists, so the restore makes two levels of folders, and the
  // ones above the last must be private too.
  ASSERT_EQ(test::record_name(restore({file}, to(dir / "fresh/out")).back()), "Completed");
  EXPECT_EQ(test::file_mode(dir / "fresh/out/secret.txt"), 0600u);
  EXPECT_EQ(test::file_mode(dir / "fresh/out"), 0700u);
  EXPECT_EQ(test::file_mode(dir / "fresh"), 0700u);
}

TEST_F(RestoreJob, RestoresIntoAStorageUnderTheRestoredPrefix) {
  test::write_random_file(src("d/report.pdf"), kChunk + 3, 40);
  auto file = world.back_up(config, src("d/report.pdf"), 1);
  fs::create_directories(dir / "target-storage");
  auto target_id = world.add_local_storage(dir / "target-storage");
  auto target = world.storage(target_id);
  // The key is made of the restore prefix, the user's id and the path below the source root. The
  // prefix and user id together are what the job records as its destination prefix.
  const std::string key = "vaultmere-restored/" + user() + "/d/report.pdf";
  const std::string fresh = read_file(src("d/report.pdf"));
  // Turns a failed `get` into the word "absent", so a missing object appears in a failed
  // comparison as readable text.
  auto object = [&](const std::string& k) {
    auto got = target->get(k);
    return got ? std::string(got->begin(), got->end()) : "absent";
  };
  RestoreDestination into{RestoreDestination::Kind::RemoteStorage, {}, target_id};

  auto records = restore({file}, into, OverwriteBehavior::KeepBoth);
  EXPECT_EQ(test::record_name(records.back()), "Completed");
  EXPECT_EQ(object(key), fresh);
  auto job = last_job();
  EXPECT_EQ(job.destination_type, "configured_storage");
  EXPECT_EQ(job.destination_storage_id, target_id.to_string());
  EXPECT_EQ(job.destination_prefix, "vaultmere-restored/" + user());
  EXPECT_EQ(job.files.at(0).destination_path, key);
  EXPECT_EQ(job.files.at(0).chunks_completed, 2);

  // The first restore already left an object under this key; it is overwritten with "old" so that
  // the next results can be told apart by content. KeepBoth then has to choose another key, with
  // the number before the extension as in a folder.
  ASSERT_TRUE(target->put(key, test::bytes_of("old")));
  restore({file}, into, OverwriteBehavior::KeepBoth);
  EXPECT_EQ(object(key), "old");
  EXPECT_EQ(object("vaultmere-restored/" + user() + "/d/report (1).pdf"), fresh);
  EXPECT_EQ(last_job().files.at(0).destination_path, "vaultmere-restored/" + user() + "/d/report (1).pdf");

  // A skipped file still records a destination: the key of the object that was in the way, not the
  // numbered one of the previous restore.
  records = restore({file}, into, OverwriteBehavior::SkipIfExists);
  EXPECT_EQ(test::record_name(records.at(records.size() - 2)), "FileSkipped");
  EXPECT_EQ(object(key), "old");
  EXPECT_EQ(last_job().files.at(0).status, "skipped");
  EXPECT_EQ(last_job().files.at(0).destination_path, key);

  restore({file}, into, OverwriteBehavior::Overwrite);
  EXPECT_EQ(object(key), fresh);
}

TEST_F(RestoreJob, AnUploadIntoAStorageThatFailsMidwayFailsTheFileAndLeavesNoObject) {
  // The file has four chunks, the last of 5 bytes. The third write fails, so the upload breaks off
  // with two pieces written and one more still to come.
  test::write_random_file(src("big.bin"), 3 * kChunk + 5, 41);
  auto file = world.back_up(config, src("big.bin"), 1);
  fs::create_directories(dir / "target-storage");
  auto target_id = world.add_local_storage(dir / "target-storage");
  const std::string key = "vaultmere-restored/" + user() + "/big.bin";
  // Atomic because the writes are counted on the job's threads. The factory refers to it by
  // reference, so it must outlive the job, which the test sees to by reading the records to the
  // end.
  std::atomic<int> pieces{0};
  StorageFactory cut = [&, inner = world.storages()](const api::StorageCredentials& credentials, const Uuid& id,
                                                     bool restored) -> StorageResult<std::unique_ptr<StoragePort>> {
    auto storage = inner(credentials, id, restored);
    // `restored` is set for the storage that is being restored into, so the source storage is
    // returned without faults and its reads can't be what fails the file.
    if (!storage || !restored) return storage;
    return std::make_unique<test::FaultyStorage>(
        std::move(*storage), [&](test::FaultyStorage::Op op, std::string_view) -> std::optional<StorageError> {
          // `&&` keeps reads and other operations out of the count. Writes 1 and 2 succeed and the
          // third returns the error, hence exactly two ChunkDownloaded records.
          if (op == test::FaultyStorage::Op::Write && ++pieces == 3) return StorageError::network("connection lost");
          return std::nullopt;
        });
  };
  auto progress =
      start_restore_job(world.services(), world.dek().clone(), config.config_id, {file},
                        {RestoreDestination::Kind::RemoteStorage, {}, target_id}, OverwriteBehavior::Overwrite, cut);
  std::vector<RestoreResult> records;
  while (auto record = progress.receive()) records.push_back(std::move(*record));
  auto names = test::record_names(records);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ChunkDownloaded"), 2) << "chunks reported after the failure";
  EXPECT_EQ(std::count(names.begin(), names.end(), "FileCompleted"), 0);
  EXPECT_EQ(last_job().files.at(0).status, "failed");
  EXPECT_FALSE(world.storage(target_id, true)->exists(key).value());
  // The folder is searched as well because `exists` asks about the final key alone, while an
  // upload broken off may leave a temporary file under another name. The message calls `front()`
  // only if the check fails, when the list isn't empty.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "target-storage"))
    if (entry.is_regular_file()) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
}

// The session ends while b is being written: the job stops at once, with a restored and b
// failed at the service and nothing of b left at the destination; the caller hears of the
// job's id when the service has it and of its end when the service has taken it, and not of
// an end the service refused (the job is then still open there).
TEST_F(RestoreJob, AStoppedJobEndsAtTheServiceAsFailedWithWhatItRestored) {
  test::write_random_file(src("a.bin"), 100, 70);
  test::write_random_file(src("b.bin"), 3 * kChunk, 71);
  auto a = world.back_up(config, src("a.bin"), 1);
  auto b = world.back_up(config, src("b.bin"), 1);
  // The hold is on chunk 1 of b, so chunk 0 can be written before the job gets stuck. The stop
  // then finds a file that is partly there and has to be cleaned up.
  const std::string held = chunks_of(b)[1].storage_meta.object_store.key;
  const std::string stopped = "Internal error: " + std::string(kRestoreStopped);
  for (bool service_takes_the_end : {true, false}) {
    SCOPED_TRACE(service_takes_the_end ? "the service takes the end" : "the service refuses the end");
    // The session's end is what releases the held get.
    auto hold = std::make_shared<test::HeldOperation>();
    StorageFactory slow = holding(held, hold);
    if (!service_takes_the_end)
      world.service().http().add_fault("POST", "/api/restore_job/complete",
                                       {.status = 500, .body = R"({"type":"Internal","data":null})"});
    // The hooks fill these lists from within the job, and the test reads them only after the
    // channel has closed. Like the token's source, they must live on until the job has ended.
    std::vector<Uuid> opened, closed;
    RestoreJobHooks hooks{.stop = hold->release.get_token(),
                          .opened = [&](const Uuid& id) { opened.push_back(id); },
                          .closed = [&](const Uuid& id) { closed.push_back(id); }};
    const fs::path out = dir / (service_takes_the_end ? "out1" : "out2");
    auto progress = start_restore_job(world.services(), world.dek().clone(), config.config_id, {a, b}, to(out),
                                      OverwriteBehavior::Overwrite, slow, hooks);
    // The stop comes once a is restored (a stop ends a too while it is in flight) and b is
    // being read.
    std::vector<RestoreResult> records = records_until(progress, "FileCompleted");
    hold->reached.wait();
    hold->release.request_stop();
    while (auto record = progress.receive()) records.push_back(std::move(*record));
    // Takes back whatever is still planted at the service, so that it can't affect the requests
    // that follow or the next round.
    world.service().http().clear_faults();

    EXPECT_EQ(json_of(records.back()), failed(stopped, std::nullopt));
    auto job = last_job({a, b});
    // Exactly one id is expected, equal to that of the job at the service, so a hook called twice
    // or with another id fails here.
    ASSERT_EQ(opened, std::vector<Uuid>{*Uuid::parse_hyphenated(job.id)});
    EXPECT_EQ(closed, service_takes_the_end ? opened : std::vector<Uuid>{});
    EXPECT_EQ(job.status, service_takes_the_end ? "failed" : "running");
    if (service_takes_the_end) {
      EXPECT_EQ(job.error_message, stopped);
    }
    ASSERT_EQ(job.files.size(), 2u);
    EXPECT_EQ(job.files[0].status, "completed");
    // Status and message are joined into one text, so that a mismatch prints both and a missing
    // message doesn't need a case of its own.
    EXPECT_EQ(job.files[1].status + ": " + job.files[1].error_message.value_or(""), "failed: " + stopped);
    EXPECT_EQ(test::file_digest(out / "a.bin"), test::file_digest(src("a.bin")));
    // The listing has to wait for the tasks to end, because the file that was interrupted may be
    // cleaned up later than the last record is sent.
    ASSERT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30)));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"a.bin"}) << "b, or its temporary file, was left";
  }
}

// Files in flight whose records the service takes late and out of order (the first file's
// 600 ms late, the third's 200 ms): the records are those of a restore of one file after
// another, in the order the files were chosen, with the totals of all; yet the files were
// under way at once (the last file was recorded before the first one ended).
TEST_F(RestoreJob, RecordsFollowTheChosenOrderWhicheverFileTheServiceAnswersFirst) {
  // The sizes mix several chunk counts: 3, 1, 2, 0, 1 and 1, eight together. The job therefore
  // sends 2 + 8 + 1 records before the files, 12 starts and ends with 8 downloads among them, and
  // the final one, 32 in total.
  const std::vector<std::pair<std::string, std::uint64_t>> made = {
      {"a.bin", 2 * kChunk + 5}, {"b.txt", 700}, {"c/d.bin", kChunk + 1}, {"e.txt", 0}, {"f.txt", 90},
      {"g/h.bin", 3000}};
  std::vector<RestoreFileSelection> files;
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < made.size(); ++i) {
    test::write_random_file(src(made[i].first), made[i].second, 90 + static_cast<int>(i));
    files.push_back(world.back_up(config, src(made[i].first), 1));
    total_bytes += made[i].second;
  }
  record_late(files[0], std::chrono::milliseconds(600));
  record_late(files[2], std::chrono::milliseconds(200));
  auto records = restore(files, to(dir / "out"));

  std::vector<std::string> want = {"ConfigLoaded", "VerifyingChunks"};
  std::vector<std::string> paths;  // of each file's records, in the order sent
  std::size_t chunks = 0;
  for (const auto& f : files) chunks += chunks_of(f).size();
  want.insert(want.end(), chunks, "ChunkVerified");
  want.push_back("IntegrityCheckComplete");
  for (const auto& f : files) {
    want.push_back("FileStarted");
    want.insert(want.end(), chunks_of(f).size(), "ChunkDownloaded");
    want.push_back("FileCompleted");
  }
  want.push_back("Completed");
  EXPECT_EQ(test::record_names(records), want);
  // The names of the records show that starts, chunks and ends follow one another properly, but
  // not whose they are. The paths are compared separately to tie them to the chosen files.
  std::vector<std::string> started, completed;
  for (const auto& r : records) {
    if (auto* s = std::get_if<RestoreResult::FileStarted>(&r.value)) started.push_back(s->file_path);
    if (auto* c = std::get_if<RestoreResult::FileCompleted>(&r.value)) completed.push_back(c->file_path);
  }
  std::vector<std::string> chosen;
  for (const auto& f : files) chosen.push_back(f.file_path);
  EXPECT_EQ(started, chosen);
  EXPECT_EQ(completed, chosen);
  EXPECT_EQ(json_of(records.back()),
            R"({"Completed":{"total_files":6,"total_bytes":)" + std::to_string(total_bytes) + "}}");
  for (const auto& [name, size] : made) EXPECT_EQ(test::file_digest(dir / "out" / name), test::file_digest(src(name)));

  auto job = last_job(files);
  EXPECT_EQ(job.status, "completed");
  for (const auto& file : job.files) EXPECT_EQ(file.status, "completed");
  // One file after another, the last file would ask for its record only after the first
  // file's end.
  auto requests = world.service().http().requests();
  // Gives the position of the first matching request in the order the service logged them. One
  // that isn't found counts as lying past the end, so a last file that was never recorded would
  // fail the comparison below.
  auto first_with = [&](std::string_view path, const std::string& text) {
    return std::ranges::find_if(
               requests,
               [&](const test::LoggedRequest& r) { return r.path == path && r.body.find(text) != std::string::npos; }) -
           requests.begin();
  };
  // The request that creates a record is found by the version id, since the record has no id
  // before the service has answered. The request that completes it carries that id, taken here
  // from the first file's record.
  EXPECT_LT(first_with("/api/restore_job/file/create", files.back().version_id.to_string()),
            first_with("/api/restore_job/file/complete", job.files.front().id))
      << "the files went one after another";
}

// A stop while files are in flight: the file under way and the files after it end at their
// next step. The job ends as a stop of one file at a time ends it: a, before, is restored and
// reported; b, under way, fails with the stop; c and d, under way too (written, or being
// written, and waiting for their turn to take their names), are neither reported nor left at
// the destination, and the service has them failed with the stop.
TEST_F(RestoreJob, AStopEndsTheFilesInFlightAtTheirNextStep) {
  std::vector<RestoreFileSelection> files;
  const std::vector<std::pair<std::string, std::uint64_t>> made = {
      {"a.bin", 100}, {"b.bin", 3 * kChunk}, {"c.bin", 200}, {"d.bin", kChunk + 7}};
  for (std::size_t i = 0; i < made.size(); ++i) {
    test::write_random_file(src(made[i].first), made[i].second, 40 + static_cast<int>(i));
    files.push_back(world.back_up(config, src(made[i].first), 1));
  }
  // b stops at its second chunk, and since files take their names in the chosen order, c and d
  // can't finish ahead of it, however small they are.
  const std::string held = chunks_of(files[1])[1].storage_meta.object_store.key;
  auto hold = std::make_shared<test::HeldOperation>();
  StorageFactory slow = holding(held, hold);
  const fs::path out = dir / "out";
  auto progress = start_restore_job(world.services(), world.dek().clone(), config.config_id, files, to(out),
                                    OverwriteBehavior::Overwrite, slow, {.stop = hold->release.get_token()});
  std::vector<RestoreResult> records = records_until(progress, "FileCompleted");
  hold->reached.wait();
  // b, c and d have each begun their temporary file: one of no name that this process has
  // open in the folder, or one of a temporary name.
  auto temporaries = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(out)) n += e.path().extension() == ".tmp";
    std::error_code ec;
    // On Linux a file opened without a name shows up here as a link to its folder followed by `#`
    // and a number. A descriptor that closes between the listing and the reading gives an error
    // and an empty path, which doesn't match, so the count can't throw on that account.
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      n += fs::read_symlink(e.path(), link_ec).string().starts_with(out.string() + "/#");
    }
    return n;
  };
  // Waits up to ten seconds, in steps of 10 ms, for c and d to get that far. The held read tells
  // only about b, and a stop given too early would find nothing of the other two to clean up.
  for (int i = 0; i < 1000 && temporaries() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(temporaries(), 3u) << "b, c and d were not all under way";
  hold->release.request_stop();
  while (auto record = progress.receive()) records.push_back(std::move(*record));

  const std::string stopped = "Internal error: " + std::string(kRestoreStopped);
  auto names = test::record_names(records);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(json_of(records[records.size() - 2]), failed(stopped, files[1].file_path));
  EXPECT_EQ(json_of(records.back()), failed(stopped, std::nullopt));
  // Only a and b are reported as started, although four files were running: the records of c and d
  // were waiting for b to end and are dropped with the stop.
  EXPECT_EQ(std::ranges::count(names, "FileStarted"), 2);
  EXPECT_EQ(std::ranges::count(names, "FileCompleted"), 1);
  // The search begins at the summary because the verification before it does name the chunks of c
  // and d. From there on no record may mention either file.
  auto files_part = std::ranges::find(names, "IntegrityCheckComplete") - names.begin();
  for (auto i = static_cast<std::size_t>(files_part); i < records.size(); ++i) {
    const auto text = json_of(records[i]);
    EXPECT_TRUE(text.find("c.bin") == std::string::npos && text.find("d.bin") == std::string::npos) << text;
  }
  ASSERT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30)));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"a.bin"});
  EXPECT_EQ(test::file_digest(out / "a.bin"), test::file_digest(src("a.bin")));

  auto job = last_job(files);
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.error_message, stopped);
  EXPECT_EQ(job.files[0].status, "completed");
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(job.files[i].status + ": " + job.files[i].error_message.value_or(""), "failed: " + stopped)
        << made[i].first;
}

TEST_F(RestoreJob, AJobThatCannotStartFailsBeforeTheServiceKnowsIt) {
  // The storage's credentials are sealed with a key that isn't the one the job is given, so the
  // config is found but its storage can't be opened.
  SecretKey other = generate_key();
  auto sealed_elsewhere =
      world.add_storage(api::StorageCredentials{api::LocalFilesystemConfig{dir.path().string()}}, &other);
  auto bad_credentials = world.add_config(sealed_elsewhere, "/src");
  auto missing_folder = world.add_config(world.add_local_storage(dir / "no-such-folder"), "/src");
  struct Case {
    Uuid config_id;
    std::vector<std::string> names;
    std::string reason;
    bool job_created;
  };
  // The cases fail later and later. The unknown config and the unreadable credentials end before
  // ConfigLoaded and before a job is created, while the missing folder shows only when the storage
  // is opened, after both.
  const Case cases[] = {
      {Uuid::new_v7(), {"Failed"}, "Not found: The requested backup config was not found.", false},
      {bad_credentials, {"Failed"}, "Internal error: Encryption failed", false},
      {missing_folder,
       {"ConfigLoaded", "Failed"},
       "Not found: storage directory does not exist: " + (dir / "no-such-folder").string(),
       true},
  };
  for (const auto& c : cases) {
    auto before = world.service().restore_jobs(user()).size();
    // No files are selected, so the failures can't come from a file, and the one Failed record has
    // no path.
    auto records = world.restore({c.config_id, config.storage_id, "/src"}, {}, to(dir / "out"));
    EXPECT_EQ(test::record_names(records), c.names);
    EXPECT_EQ(json_of(records.back()), failed(c.reason, std::nullopt));
    EXPECT_EQ(world.service().restore_jobs(user()).size(), before + (c.job_created ? 1 : 0));
  }
  // Holds for the third case, the only one that left a job at the service.
  EXPECT_EQ(last_job().status, "failed");
}

TEST_F(RestoreJob, AnExpiredStorageSignInFailsTheJobAndMarksTheStorage) {
  test::write_random_file(src("a.bin"), 100, 60);
  auto a = world.back_up(config, src("a.bin"), 1);
  StorageFactory expired = [](const api::StorageCredentials&, const Uuid& storage_id,
                              bool) -> StorageResult<std::unique_ptr<StoragePort>> {
    // The storage fails while it is being opened, so the job ends before VerifyingChunks. The
    // error carries the id of the storage asked for, which is how it ends up in the reason and
    // which storage gets marked.
    return std::unexpected(StorageError::auth_token_expired(storage_id));
  };
  auto progress = start_restore_job(world.services(), world.dek().clone(), config.config_id, {a}, to(dir / "out"),
                                    OverwriteBehavior::Overwrite, expired);
  std::vector<RestoreResult> records;
  while (auto record = progress.receive()) records.push_back(std::move(*record));

  const std::string reason = "Auth token expired for storage " + config.storage_id.to_string();
  EXPECT_EQ(test::record_names(records), (std::vector<std::string>{"ConfigLoaded", "Failed"}));
  EXPECT_EQ(json_of(records.back()), failed(reason, std::nullopt));
  EXPECT_EQ(last_job().status, "failed");
  EXPECT_EQ(last_job().error_message, reason);
  auto storages = world.service().storages(user());
  // The storage is looked up by id instead of by position. The assertion after it has to come
  // before the iterator is used, because a storage that isn't found would leave it at the end.
  auto marked = std::ranges::find(storages, config.storage_id.to_string(), &test::StorageRecord::id);
  ASSERT_NE(marked, storages.end());
  EXPECT_EQ(marked->status, "AuthTokenExpired");
}

// A file that meets what every later file would meet too (here an expired sign-in while its
// chunk is read) ends the run: its own Failed, with its path, then the job's, without one, so
// that a listener knows the run is over; nothing is sent for the files after it.
TEST_F(RestoreJob, AFailureThatEndsTheRunIsFollowedByTheJobsOwnFailed) {
  std::vector<RestoreFileSelection> files;
  int seed = 61;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    test::write_random_file(src(name), 500, seed++);
    files.push_back(world.back_up(config, src(name), 1));
  }
  // The key belongs to the single chunk of the middle file, so there is one file to be restored
  // before the failure and one that must not be restored after it.
  auto expired_key = chunks_of(files[1])[0].storage_meta.object_store.key;
  StorageFactory expiring = [&, inner = world.storages()](
                                const api::StorageCredentials& credentials, const Uuid& id,
                                bool restored) -> StorageResult<std::unique_ptr<StoragePort>> {
    auto storage = inner(credentials, id, restored);
    if (!storage) return std::unexpected(std::move(storage.error()));
    return std::make_unique<test::FaultyStorage>(
        std::move(*storage),
        test::fail_on(test::FaultyStorage::Op::Get, expired_key, StorageError::auth_token_expired(id)));
  };
  auto progress = start_restore_job(world.services(), world.dek().clone(), config.config_id, files, to(dir / "out"),
                                    OverwriteBehavior::Overwrite, expiring);
  std::vector<RestoreResult> records;
  while (auto record = progress.receive()) records.push_back(std::move(*record));

  const std::string reason = "Auth token expired for storage " + config.storage_id.to_string();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(json_of(records[records.size() - 2]), failed(reason, files[1].file_path));
  EXPECT_EQ(json_of(records.back()), failed(reason, std::nullopt));
  auto names = test::record_names(records);
  // a and b were announced; c may have been running but stays unreported, because its records
  // would have come after those of b.
  EXPECT_EQ(std::ranges::count(names, "FileStarted"), 2) << "a file after the end was started";
  EXPECT_EQ(std::ranges::count(names, "Completed"), 0);
  EXPECT_EQ(last_job().status, "failed");
  EXPECT_EQ(last_job().error_message, reason);
  // c was under way beside b: it never takes its name, and the service has it failed.
  ASSERT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30)));
  EXPECT_EQ(test::file_digest(dir / "out/a.bin"), test::file_digest(src("a.bin")));
  EXPECT_FALSE(fs::exists(dir / "out/c.bin"));
  auto job = last_job();
  for (const auto& file : job.files) {
    // Whether c had its record at the service before the run ended depends on timing, so it is
    // looked for by version id and checked if it is there. If so, it must not be left open but has
    // to end with the reason that ended the run.
    if (file.remote_file_version_id == files[2].version_id.to_string()) {
      EXPECT_EQ(file.status + ": " + file.error_message.value_or(""), "failed: " + reason);
    }
  }
}

TEST_F(RestoreJob, AJobNobodyListensToStillRunsToItsEnd) {
  test::write_random_file(src("a.bin"), 4000, 50);
  auto a = world.back_up(config, src("a.bin"), 1);
  log::ScopedCapture log;
  {
    // The receiver is destroyed at the end of this block, while the job may have hardly begun, so
    // its records then have nobody to go to. The result can be seen only at the service and in the
    // folder.
    auto progress = start_restore_job(world.services(), world.dek().clone(), config.config_id, {a}, to(dir / "out"),
                                      OverwriteBehavior::Overwrite);
  }
  // Asks for up to five seconds until the nth job has left "running". The count is needed for the
  // second job: before the service has it, the newest job is still the first one, whose
  // "completed" would be taken for the answer. On a timeout the result is "running".
  auto settled = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      auto jobs = world.service().restore_jobs(user());
      if (jobs.size() == n && jobs.back().status != "running") return jobs.back().status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string("running");
  };
  EXPECT_EQ(settled(1), "completed");
  EXPECT_EQ(test::file_digest(dir / "out/a.bin"), test::file_digest(src("a.bin")));

  // The objects lie below a folder named after the user, so this removes the chunks of `a`. The
  // second job fails at its verification and has a Failed record to send with nobody listening,
  // which is the case the log reports.
  fs::remove_all(dir / "storage" / user());
  {
    auto progress = start_restore_job(world.services(), world.dek().clone(), config.config_id, {a}, to(dir / "out2"),
                                      OverwriteBehavior::Overwrite);
  }
  EXPECT_EQ(settled(2), "failed");
  // The service learns of the end separately from the log entry, so the status settled above
  // doesn't mean that the line has been written yet.
  for (int i = 0; i < 500 && !log.contains("Restore result channel closed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.contains("Restore result channel closed — UI may not receive failure notification"));
}

// The task of a restore is counted among the detached tasks until it has ended, so that a
// test or an orderly shutdown can wait until none is left; its files run on threads of the
// job's own, which it joins before it ends.
TEST_F(RestoreJob, EveryTaskOfARestoreIsCountedUntilItEnds) {
  test::write_random_file(src("a.bin"), 4000, 80);
  auto a = world.back_up(config, src("a.bin"), 1);
  // Starting from zero makes the exact count of one below meaningful: a task left from earlier
  // would be counted with it.
  ASSERT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30)));
  // Only the file's task reads an object: the job checks for them.
  std::atomic<bool> reading{false};
  std::promise<void> release;
  // A shared future lets more than one read wait for the same release, and a read that comes after
  // it passes straight through.
  std::shared_future<void> released = release.get_future().share();
  StorageFactory held = [&, inner = world.storages()](const api::StorageCredentials& credentials, const Uuid& id,
                                                      bool restored) -> StorageResult<std::unique_ptr<StoragePort>> {
    auto storage = inner(credentials, id, restored);
    if (!storage) return std::unexpected(std::move(storage.error()));
    return std::make_unique<test::FaultyStorage>(
        std::move(*storage), [&](test::FaultyStorage::Op op, std::string_view) -> std::optional<StorageError> {
          if (op == test::FaultyStorage::Op::Get) {
            reading = true;
            // The flag is set before the wake-up, and the waiting side looks at the value first,
            // so it makes no difference whether the read or the wait comes first.
            reading.notify_all();
            released.wait();
          }
          return std::nullopt;
        });
  };
  auto progress = start_restore_job(world.services(), world.dek().clone(), config.config_id, {a}, to(dir / "out"),
                                    OverwriteBehavior::Overwrite, held);
  reading.wait(false);
  EXPECT_EQ(detached_tasks_running(), 1u) << "the job's task, its file on a thread of its own";
  // Has to come before the records are read to the end: the channel closes only when the job is
  // over, and the job is over only when the held read returns.
  release.set_value();
  std::vector<RestoreResult> records;
  while (auto record = progress.receive()) records.push_back(std::move(*record));
  EXPECT_EQ(test::record_names(records).back(), "Completed");
  EXPECT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30)));
  EXPECT_EQ(test::file_digest(dir / "out/a.bin"), test::file_digest(src("a.bin")));
}

}  // namespace
}  // namespace vm
