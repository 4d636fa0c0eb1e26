// The area clients against the stateful service double: what one call leaves at the
// service is what the next call reads back.
#include <gtest/gtest.h>

#include <algorithm>

#include "adapters/api/core_services.h"
#include "domain/hash.h"
#include "doubles/service/service_double.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

using std::chrono::hours;

// Encrypted bytes as the service expects them: at least a GCM tag long.
api::ByteString sealed(std::uint8_t fill) { return api::ByteString(19, fill); }

// A signed-in account with this computer registered and one storage.
class SignedIn : public ::testing::Test {
 protected:
  // Follows the order in which the steps depend on each other: the clients need the address of the
  // running service and the index, and registering a device or storage needs the signed-in
  // account. A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on
  // the ids being set.
  void SetUp() override {
    service_.start();
    service_.create_verified_account("ada@example.com", "account password");
    auto index = SqliteLocalIndex::open(dir_ / "local_index.db");
    ASSERT_TRUE(index.has_value());
    core_.emplace(build_api_clients(service_.base_url(), *index));
    auto login = core().user_api.login({.email = "ada@example.com", .password = SecretText("account password")});
    ASSERT_TRUE(login.has_value()) << login.error().debug();
    user_ = login->user_id;
    auto device = core().local_device_api.create({.physical_device_id = "machine-1", .platform = "linux"});
    ASSERT_TRUE(device.has_value()) << device.error().debug();
    device_ = device->id;
    auto storage = core().remote_storage_api.create(
        {.name = "NAS",
         .storage_type = api::RemoteStorageType::LocalFilesystem,
         .config = {.nonce = "AAECAwQFBgcICQoL", .ciphertext = "c2VhbGVkIHN0b3JhZ2UgY3JlZGVudGlhbHM="}});
    ASSERT_TRUE(storage.has_value()) << storage.error().debug();
    storage_ = storage->id;
  }

  // Dereferences the optional without a check, so it is valid only once SetUp has filled it.
  const CoreServices& core() const { return *core_; }
  std::string user() const { return user_.to_string(); }

  // Returns a value, so it cannot use ASSERT, which needs a void function; a failure is recorded,
  // a default Uuid is returned and the calling test runs on. The text after << is evaluated only
  // when the check fails, when there is an error to read.
  Uuid create_config(std::string name) {
    auto created = core().backup_config_api.create({.storage_id = storage_,
                                                    .display_name = std::move(name),
                                                    .local_device_id = device_,
                                                    .encrypted_source_dir = sealed(1),
                                                    .source_dir_nonce = api::ByteString(12, 7),
                                                    .source_dir_blind_index = api::ByteString(32, 9),
                                                    .cleanup_type = api::CleanupType::days_after_last_backup(7)});
    EXPECT_TRUE(created.has_value()) << created.error().debug();
    return created ? created->id : Uuid{};
  }

  // Members are destroyed in reverse order: the clients go before the directory that holds their
  // index file, and the service goes last.
  test::ServiceDouble service_;
  test::TempDir dir_;
  std::optional<CoreServices> core_;
  Uuid user_, device_, storage_;
};

// Reads one configuration back in several ways. Only the id is taken from the create reply; the
// other values must come from what the service kept.
TEST_F(SignedIn, ACreatedConfigurationIsListedWithItsStorage) {
  Uuid config = create_config("Documents");
  auto all = core().backup_config_api.list_all();
  ASSERT_TRUE(all.has_value()) << all.error().debug();
  ASSERT_EQ(all->list.size(), 1u);
  const auto& listed = all->list[0];
  EXPECT_EQ(listed.config_id, config);
  EXPECT_EQ(listed.storage_id, storage_);
  EXPECT_EQ(listed.display_name, "Documents");
  // The create request named the storage and the device by id, so this type and the machine id
  // below are looked up by the service.
  EXPECT_EQ(listed.storage_type, api::RemoteStorageType::LocalFilesystem);
  EXPECT_EQ(listed.encrypted_source_dir, sealed(1));
  EXPECT_EQ(listed.cleanup_type, api::CleanupType::days_after_last_backup(7));
  EXPECT_EQ(listed.physical_device_id, "machine-1");
  EXPECT_FALSE(listed.encrypted_exclusion_config.has_value());

  // Filtering by the right machine must give entries equal to the full list, and by an
  // unregistered one an empty success, not an error.
  auto mine = core().backup_config_api.list_config_with_storage({.physical_device_id = "machine-1"});
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->list, all->list);
  auto other = core().backup_config_api.list_config_with_storage({.physical_device_id = "machine-2"});
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->list.empty());
  auto one = core().backup_config_api.get({.id = config});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->config.source_dir_blind_index, api::ByteString(32, 9));
}

// Runs three jobs to their end, the last with a failed file, then checks the detail of that job,
// the paging, the latest job and the lack of a resumable one.
TEST_F(SignedIn, JobsRecordTheirFilesAndPageNewestFirst) {
  Uuid config = create_config("Documents");
  std::vector<Uuid> jobs;
  for (int run = 0; run < 3; ++run) {
    auto job = core().backup_job_api.create({.backup_config_id = config, .started_at = DateTime::now()});
    ASSERT_TRUE(job.has_value()) << job.error().debug();
    jobs.push_back(job->id);
    auto file = core().backup_job_api.create_file({.job_id = job->id,
                                                   .encrypted_name = sealed(2),
                                                   .name_nonce = api::ByteString(12, 3),
                                                   .blind_index = api::ByteString(32, static_cast<std::uint8_t>(run)),
                                                   .original_size = 10});
    ASSERT_TRUE(file.has_value()) << file.error().debug();
    // Failing in the last run makes the newest job the one with errors, so detail and latest are
    // both checked on jobs[2].
    bool fails = run == 2;
    ASSERT_TRUE(core().backup_job_api.complete_file(
        {.id = file->id,
         .uploaded_size = fails ? 0 : 10,
         .total_chunks = fails ? 0 : 1,
         .status = fails ? "failed" : "completed",
         .error_message = fails ? std::optional<std::string>("Permission denied: a") : std::nullopt}));
    // The caller states the job status in the request. failed_files_message(1) gives the text "1
    // file(s) failed during backup" that is read back below.
    auto closed =
        fails ? core().backup_job_api.complete(
                    {.id = job->id, .status = "completed_with_errors", .error_message = api::failed_files_message(1)})
              : core().backup_job_api.complete({.id = job->id, .status = "completed"});
    ASSERT_TRUE(closed.has_value()) << closed.error().debug();
  }

  auto detail = core().backup_job_api.detail({.id = jobs[2]});
  ASSERT_TRUE(detail.has_value()) << detail.error().debug();
  EXPECT_EQ(detail->job.status, "completed_with_errors");
  EXPECT_EQ(detail->job.error_message, "1 file(s) failed during backup");
  ASSERT_EQ(detail->job.files.size(), 1u);
  EXPECT_EQ(detail->job.files[0].status, "failed");
  EXPECT_EQ(detail->job.files[0].error_message, "Permission denied: a");

  // Pages count from 1. With three jobs and a page size of 2, page one holds jobs[2] and jobs[1]
  // and page two holds jobs[0], while total_count stays 3 as it counts beyond the page.
  auto first = core().backup_job_api.list({.page = 1, .page_size = 2});
  auto second = core().backup_job_api.list({.page = 2, .page_size = 2});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->total_count, 3);
  ASSERT_EQ(first->jobs.size(), 2u);
  ASSERT_EQ(second->jobs.size(), 1u);
  EXPECT_EQ(first->jobs[0].id, jobs[2]);
  EXPECT_EQ(first->jobs[1].id, jobs[1]);
  EXPECT_EQ(second->jobs[0].id, jobs[0]);
  auto latest = core().backup_job_api.latest();
  ASSERT_TRUE(latest.has_value() && latest->job.has_value());
  EXPECT_EQ(latest->job->id, jobs[2]);
  // All three jobs were completed, one of them with errors, so none is open to resume; the reply
  // is a success without a job.
  auto open = core().backup_job_api.resumable({.backup_config_id = config});
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->job.has_value());
}

// Takes one version with one chunk from upload to final removal: bin, restore, bin again, a
// collection that is too early, one that is due, and the confirmation that the chunk is deleted.
TEST_F(SignedIn, ABinnedVersionIsCollectedAfterTheRetentionAndItsChunkConfirmed) {
  Uuid config = create_config("Documents");
  auto version = core().remote_file_version_api.create({.backup_config_id = config,
                                                        .device_id = device_,
                                                        .storage_id = storage_,
                                                        .size = 5,
                                                        .local_file_updated_at = DateTime::now(),
                                                        .version = 1,
                                                        .encrypted_name = sealed(4),
                                                        .name_nonce = api::ByteString(12, 6),
                                                        .name_blind_index = api::ByteString(32, 8)});
  ASSERT_TRUE(version.has_value()) << version.error().debug();
  // 32 bytes of 0xab give 64 hex digits. The chunk's storage key is the user id, a slash and this
  // text, and the later collection must return the same key.
  api::ByteString hash(32, 0xab);
  std::string hex = hex_encode(hash);
  auto chunk = core().chunk_api.create(
      {.hash = hash,
       .size = 5,
       .storage_id = storage_,
       .remote_file_version_id = version->id,
       .chunk_index = 0,
       .storage_meta = {{.key = user() + "/" + hex,
                         .hash = hex,
                         .encryption = api::ChunkEncryptionMeta{.nonce = api::ByteString(12, 1)}}},
       .status_history = {{.timestamp = DateTime::now()}}});
  ASSERT_TRUE(chunk.has_value()) << chunk.error().debug();
  EXPECT_FALSE(chunk->existed_in_db);
  using Kind = api::FileVersionStatus::Kind;
  for (auto kind : {Kind::UploadCompleted, Kind::VerifiedOnRemoteStorage})
    ASSERT_TRUE(core().remote_file_version_api.update_status({.id = version->id, .status = {.kind = kind}}));

  auto files = core().remote_file_version_api.list_backed_up_files({.backup_config_id = config, .limit = 10});
  ASSERT_TRUE(files.has_value()) << files.error().debug();
  ASSERT_EQ(files->files.size(), 1u);
  EXPECT_EQ(files->files[0].versions.at(0).version_id, version->id);

  // Counts the files in the bin of this configuration. On failure it gives 99, which matches none
  // of the counts expected below, so the comparison cannot pass by chance on 0.
  auto in_bin = [&] {
    auto bin = core().remote_file_version_api.list_bin(config);
    EXPECT_TRUE(bin.has_value());
    return bin ? bin->files.size() : 99u;
  };
  ASSERT_TRUE(core().remote_file_version_api.move_to_bin(version->id));
  EXPECT_EQ(in_bin(), 1u);
  ASSERT_TRUE(core().remote_file_version_api.restore_from_bin(version->id));
  EXPECT_EQ(in_bin(), 0u);
  ASSERT_TRUE(core().remote_file_version_api.move_to_bin(version->id));
  EXPECT_EQ(in_bin(), 1u);

  ASSERT_TRUE(core().gc_api.update_retention_settings(1));
  auto retention = core().gc_api.retention_settings();
  ASSERT_TRUE(retention.has_value());
  EXPECT_EQ(retention->bin_retention_days, 1);
  // The version has just been binned and retention is one day, so nothing is due. The call still
  // succeeds and is kept as a run, the first of the two counted at the end.
  auto early = core().gc_api.collect();
  ASSERT_TRUE(early.has_value()) << early.error().debug();
  EXPECT_EQ(early->versions_deleted, 0u);
  EXPECT_TRUE(early->orphaned_chunks.empty());

  // Two days on, the access token has lapsed too: the calls refresh it on the way.
  service_.advance(hours(48));
  auto run = core().gc_api.collect();
  ASSERT_TRUE(run.has_value()) << run.error().debug();
  EXPECT_EQ(run->versions_deleted, 1u);
  // The deleted version was the chunk's sole user, which makes the chunk an orphan. It is reported
  // with its storage and key here, and counted as deleted only by the confirmation below.
  ASSERT_EQ(run->orphaned_chunks.size(), 1u);
  EXPECT_EQ(run->orphaned_chunks[0].chunk_id, chunk->id);
  EXPECT_EQ(run->orphaned_chunks[0].storage_id, storage_);
  EXPECT_EQ(run->orphaned_chunks[0].storage_meta.object_store.key, user() + "/" + hex);
  EXPECT_EQ(service_.refresh_count(), 1);

  // The run id ties the deletion to its collection. The chunk's 5 bytes count as freed, and the
  // run then reads as Completed.
  auto confirmed = core().gc_api.confirm_chunk_deletions({.gc_run_id = run->gc_run_id, .chunk_ids = {chunk->id}});
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().debug();
  EXPECT_EQ(confirmed->chunks_deleted, 1u);
  EXPECT_EQ(confirmed->storage_freed_bytes, 5);
  auto detail = core().gc_api.run_detail(run->gc_run_id);
  ASSERT_TRUE(detail.has_value()) << detail.error().debug();
  EXPECT_EQ(detail->run.status, api::GcRunStatus::Completed);
  ASSERT_EQ(detail->versions.size(), 1u);
  EXPECT_EQ(detail->versions[0].file_version_id, version->id);
  EXPECT_EQ(in_bin(), 0u);
  EXPECT_TRUE(service_.chunks(user()).empty());
  auto runs = core().gc_api.list_runs(std::nullopt);
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(runs->runs.size(), 2u);
}

// The area clients share one token state, and so does a copy of the whole set: after a refresh
// through one of them the others send the new token without a refresh of their own.
TEST_F(SignedIn, ATokenRefreshedThroughOneAreaServesEveryArea) {
  CoreServices job_copy = core();
  // Reads the most recent request in the service log, so it must be called right after the request
  // it is meant to check.
  auto bearer_of_last = [&] { return service_.http().requests().back().header("Authorization"); };

  service_.revoke_access_tokens(user());
  // The access token has just been revoked, so this call succeeds by way of a refresh, which the
  // count of 1 confirms.
  ASSERT_TRUE(core().gc_api.retention_settings().has_value());
  EXPECT_EQ(service_.refresh_count(), 1);
  std::string renewed = "Bearer " + std::string(core().policy_api.connection().get_access_token()->view());
  ASSERT_TRUE(job_copy.remote_storage_api.list().has_value());
  EXPECT_EQ(bearer_of_last(), renewed);
  ASSERT_TRUE(core().dashboard_api.stats().has_value());
  EXPECT_EQ(bearer_of_last(), renewed);
  EXPECT_EQ(service_.refresh_count(), 1);

  // And the other way: a refresh made through the job's copy serves the start-up set.
  service_.revoke_access_tokens(user());
  ASSERT_TRUE(job_copy.backup_job_api.latest().has_value());
  EXPECT_EQ(service_.refresh_count(), 2);
  ASSERT_TRUE(core().policy_api.pending().has_value());
  EXPECT_EQ(service_.refresh_count(), 2);
  // The second refresh issued a different token, so seeing the old one here would mean that the
  // start-up set kept a stale copy.
  EXPECT_NE(bearer_of_last(), renewed);
}

}  // namespace
}  // namespace vm
