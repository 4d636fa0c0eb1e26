// Backup and restore jobs in the service double: lifecycle, totals, paging, resumable and
// stale jobs, restore destinations.
#include "doubles_checks/service_double_fixture.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;
using ServiceJobs = ServiceDoubleCheck;

// The blind value is what tells files of a job apart in these checks, since the encrypted name and
// its nonce are fixed. It fills 32 bytes, so it should stay within 0 to 255.
std::string job_file_body(const std::string& job, int blind, std::int64_t size) {
  return R"({"job_id":")" + job + R"(","encrypted_name":[9,9],"name_nonce":)" + byte_array(12, 1) +
         R"(,"blind_index":)" + byte_array(32, blind) + R"(,"original_size":)" + std::to_string(size) + "}";
}

// Takes one job through three files that end differently: one completes, one fails and one is left
// open. This shows which of them count in the totals, in the resumable list and in the success and
// failure counts.
TEST_F(ServiceJobs, ABackupJobCollectsItsFilesAndReportsTheirTotals) {
  auto s = add_setup();
  // The fraction of a second is deliberate: later comparisons expect .250 to come back unchanged.
  auto job = create("api/backup_job/create",
                    R"({"backup_config_id":")" + s.config + R"(","started_at":"2024-05-01T08:00:00.250Z"})");
  auto ok = create("api/backup_job/file/create", job_file_body(job, 1, 100));
  auto bad = create("api/backup_job/file/create", job_file_body(job, 2, 50));
  auto open = create("api/backup_job/file/create", job_file_body(job, 3, 7));

  // Asked before any file is completed, so the job is resumable but has no finished blind indexes.
  auto resumable = post("api/backup_job/resumable", R"({"backup_config_id":")" + s.config + "\"}");
  EXPECT_NE(resumable.body.find(R"("completed_blind_indexes":[])"), std::string::npos) << resumable.body;
  // The 80 uploaded and 20 deduplicated bytes add up to the file's original 100.
  EXPECT_EQ(
      post(
          "api/backup_job/file/complete",
          R"({"id":")" + ok +
              R"(","uploaded_size":80,"deduplicated_size":20,"total_chunks":3,"deduplicated_chunks":1,"status":"completed","error_message":null})")
          .status,
      204);
  EXPECT_EQ(
      post(
          "api/backup_job/file/complete",
          R"({"id":")" + bad +
              R"(","uploaded_size":0,"deduplicated_size":0,"total_chunks":0,"deduplicated_chunks":0,"status":"failed","error_message":"Network error: x"})")
          .status,
      204);
  // A file can be completed once. The different numbers sent here would show up below if the
  // refused call had changed anything, since the uploaded total must remain 80.
  auto twice = post(
      "api/backup_job/file/complete",
      R"({"id":")" + ok +
          R"(","uploaded_size":1,"deduplicated_size":0,"total_chunks":1,"deduplicated_chunks":0,"status":"completed","error_message":null})");
  EXPECT_EQ(twice.status, 400) << twice.body;

  // The completed argument is a piece of JSON, either null or a timestamp with its quotes. The
  // original total is 100 + 50 + 7 = 157, so failed and open files count in it; the uploaded and
  // deduplicated totals come from the completed file.
  auto summary = [&](const char* status, const std::string& completed) {
    return R"({"id":")" + job + R"(","backup_config_id":")" + s.config + R"(","status":")" + status +
           R"(","total_files":3,"original_bytes":157,"uploaded_bytes":80,"deduplicated_bytes":20,"started_at":"2024-05-01T08:00:00.250Z","completed_at":)" +
           completed + "}";
  };
  // The list holds the blind index of file 1 alone; the failed file 2 and the open file 3 are left
  // out, so neither is presented as done.
  EXPECT_EQ(
      post("api/backup_job/resumable", R"({"backup_config_id":")" + s.config + "\"}").body,
      R"({"job":{"job":)" + summary("running", "null") + R"(,"completed_blind_indexes":[)" + byte_array(32, 1) + "]}}");

  // Closing is accepted even though the third file is still open.
  EXPECT_EQ(post("api/backup_job/complete",
                 R"({"id":")" + job +
                     R"(","status":"completed_with_errors","error_message":"1 file(s) failed during backup"})")
                .status,
            204);
  // A second close is refused, and the detail below still shows the first outcome and its error
  // message.
  EXPECT_EQ(
      post("api/backup_job/complete", R"({"id":")" + job + R"(","status":"completed","error_message":null})").status,
      400);
  EXPECT_EQ(post("api/backup_job/file/create", job_file_body(job, 4, 1)).status, 400) << "a closed job takes no files";
  // A closed job is no longer offered for resuming, even with an unfinished file.
  EXPECT_EQ(post("api/backup_job/resumable", R"({"backup_config_id":")" + s.config + "\"}").body, R"({"job":null})");

  auto detail = post("api/backup_job/detail", R"({"id":")" + job + "\"}");
  // field takes the first match, which is the job's own completion time because it stands before
  // the files.
  auto completed_at = field(detail.body, "completed_at");
  // Of three files, one counts as succeeded and one as failed; the open one is in neither count.
  // The comparison covers a prefix that ends after the first file, so the later files are not
  // compared in full.
  EXPECT_TRUE(detail.body.starts_with(
      R"({"job":{"id":")" + job + R"(","backup_config_id":")" + s.config +
      R"(","status":"completed_with_errors","total_files":3,"total_files_succeeded":1,"total_files_failed":1,"original_bytes":157,"uploaded_bytes":80,"deduplicated_bytes":20,"deduplicated_chunks":1,"error_message":"1 file(s) failed during backup","started_at":"2024-05-01T08:00:00.250Z","completed_at":")" +
      completed_at + R"(","files":[{"id":")" + ok + R"(","encrypted_name":[9,9],"name_nonce":)" + byte_array(12, 1) +
      R"(,"blind_index":)" + byte_array(32, 1) +
      R"(,"original_size":100,"uploaded_size":80,"deduplicated_size":20,"total_chunks":3,"deduplicated_chunks":1,"status":"completed","error_message":null})"))
      << detail.body;
  // Closing the job did not change the state of the open file.
  EXPECT_NE(detail.body.find(R"("status":"in_progress")"), std::string::npos);
  // The latest-job summary repeats the totals seen while the job was running, now with the final
  // status and time.
  EXPECT_EQ(get("api/backup_job/latest").body,
            R"({"job":)" + summary("completed_with_errors", "\"" + completed_at + "\"") + "}");
  (void)open;
}

// Jobs are created out of date order, so sorting by start time can be told apart from sorting by
// creation.
TEST_F(ServiceJobs, JobListsPageNewestFirstWithTheirTotalCount) {
  auto s = add_setup();
  // Having no job is a normal answer with a null job, not an error.
  EXPECT_EQ(get("api/backup_job/latest").body, R"({"job":null})");
  std::vector<std::string> jobs;
  // The starts are 3, 1 and 2 May, so newest first means jobs 0, 2, 1.
  for (const char* t : {"2024-05-03T00:00:00Z", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"})
    jobs.push_back(
        create("api/backup_job/create", R"({"backup_config_id":")" + s.config + R"(","started_at":")" + t + "\"}"));

  // The opening brace in the searched text restricts matches to objects that begin with id, so
  // backup_config_id is not picked up. The value starts 7 characters later and is 36 long.
  auto ids_of = [](const std::string& body) {
    std::vector<std::string> ids;
    for (std::size_t at = body.find(R"({"id":")"); at != std::string::npos; at = body.find(R"({"id":")", at + 1))
      ids.push_back(body.substr(at + 7, 36));
    return ids;
  };
  // Pages count from 1. With two per page the first holds jobs 0 and 2 and the second holds job 1,
  // while total_count stays at 3 for the whole list.
  auto page1 = post("api/backup_job/list", R"({"page":1,"page_size":2})");
  EXPECT_EQ(ids_of(page1.body), (std::vector{jobs[0], jobs[2]}));
  EXPECT_TRUE(page1.body.ends_with(R"(],"total_count":3})")) << page1.body;
  EXPECT_EQ(ids_of(post("api/backup_job/list", R"({"page":2,"page_size":2})").body), (std::vector{jobs[1]}));
  // A page past the end is valid and empty, and still carries the total.
  EXPECT_EQ(post("api/backup_job/list", R"({"page":3,"page_size":2})").body, R"({"jobs":[],"total_count":3})");
  // Page 0, a page size of 0 and a missing page size are all refused rather than replaced by a
  // default.
  for (const char* refused : {R"({"page":0,"page_size":2})", R"({"page":1,"page_size":0})", R"({"page":1})"})
    EXPECT_EQ(post("api/backup_job/list", refused).status, 400) << refused;
  // Latest follows the start time as well: job 0 was created first but starts last.
  EXPECT_EQ(field(get("api/backup_job/latest").body, "id"), jobs[0]);
}

// Four jobs surround a 600-second limit: one silent for an hour, one active a minute ago, one
// already completed and one just created through the endpoint.
TEST_F(ServiceJobs, AbandoningStaleJobsClosesOnlyRunningJobsWithoutRecentActivity) {
  auto s = add_setup();
  service.set_now(ServiceTime{} + 1'700'000'000s);
  service.set_stale_job_after(600s);
  // With no last activity given, the job counts as silent since its start 3600 seconds ago.
  auto stale = service.seed_backup_job(user, {.backup_config_id = s.config, .started_at = service.now() - 3600s});
  // It started just as long ago as the stale job, so its activity 60 seconds ago is what keeps it
  // running.
  auto recent = service.seed_backup_job(
      user,
      {.backup_config_id = s.config, .started_at = service.now() - 3600s, .last_activity_at = service.now() - 60s});
  // Older than the others but already completed, so abandoning must leave it alone.
  service.seed_backup_job(user,
                          {.backup_config_id = s.config, .status = "completed", .started_at = service.now() - 7200s});
  // The given start is 22:00:00 and the clock stands at 22:13:20, which is 800 seconds later and
  // over the limit. The job still survives the first pass, so its creation counts as activity and
  // the client's start time does not decide.
  auto live = create("api/backup_job/create",
                     R"({"backup_config_id":")" + s.config + R"(","started_at":"2023-11-14T22:00:00Z"})");

  EXPECT_EQ(post_empty("api/backup_job/abandon_stale").body, R"({"count":1})");
  // The list keeps the order of creation, so index 0 is the stale job, 1 the recent one and 2 the
  // completed one. The size is asserted first because the indexing depends on it.
  auto jobs = service.backup_jobs(user);
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].id, stale);
  EXPECT_EQ(jobs[0].status, "abandoned");
  // An abandoned job is closed at the service's current time, not at its last activity.
  EXPECT_EQ(jobs[0].completed_at, service.now());
  EXPECT_EQ(jobs[1].status, "running");
  EXPECT_EQ(jobs[2].status, "completed");

  // The recent job has now been silent for 660 seconds and the live one for exactly 600, and both
  // are closed. Reaching the limit is therefore enough.
  service.advance(600s);
  EXPECT_EQ(post_empty("api/backup_job/abandon_stale").body, R"({"count":2})");
  EXPECT_EQ(post("api/backup_job/resumable", R"({"backup_config_id":")" + s.config + "\"}").body, R"({"job":null})");
  (void)recent;
  (void)live;
}

// Restores one file to a configured storage and marks it as skipped, which shows how a skipped
// file counts in the job's results.
TEST_F(ServiceJobs, ARestoreJobRecordsItsDestinationAndFiles) {
  auto s = add_setup();
  // The restore file must name an existing version. This one has 64 bytes in a single chunk.
  auto version = add_backed_up_version(s, 1, 0x11, 64);
  auto job = create(
      "api/restore_job/create",
      R"({"backup_config_id":")" + s.config +
          R"(","overwrite_behavior":"SkipIfExists","destination_type":"configured_storage","destination_storage_id":")" +
          s.storage + R"(","destination_prefix":"vaultmere-restored/)" + user +
          R"(","started_at":"2024-05-02T00:00:00Z"})");
  // The version belongs to the job's own configuration, which the service requires.
  auto file =
      create("api/restore_job/file/create", R"({"job_id":")" + job + R"(","remote_file_version_id":")" + version +
                                                R"(","encrypted_name":[5],"name_nonce":)" + byte_array(12, 1) +
                                                R"(,"blind_index":)" + byte_array(32, 1) + R"(,"original_size":64})");
  // Nothing was restored, so both numbers are 0, but a destination path is still recorded.
  EXPECT_EQ(
      post(
          "api/restore_job/file/complete",
          R"({"id":")" + file +
              R"(","restored_size":0,"total_chunks":0,"status":"skipped","destination_path":"vaultmere-restored/x/a.txt","error_message":null})")
          .status,
      204);
  EXPECT_EQ(
      post("api/restore_job/complete", R"({"id":")" + job + R"(","status":"completed","error_message":null})").status,
      204);

  auto detail = post("api/restore_job/detail", R"({"id":")" + job + "\"}");
  auto completed_at = field(detail.body, "completed_at");
  // A skipped file counts as succeeded, with 0 restored bytes out of 64. Its total_chunks is 1
  // although the completion sent 0, which matches the one chunk the version has, while
  // chunks_completed stays at 0.
  EXPECT_EQ(
      detail.body,
      R"({"job":{"id":")" + job + R"(","backup_config_id":")" + s.config +
          R"(","overwrite_behavior":"SkipIfExists","destination_type":"configured_storage","destination_storage_id":")" +
          s.storage + R"(","destination_prefix":"vaultmere-restored/)" + user +
          R"(","status":"completed","total_files":1,"total_files_succeeded":1,"total_files_failed":0,"original_bytes":64,"restored_bytes":0,"error_message":null,"started_at":"2024-05-02T00:00:00Z","completed_at":")" +
          completed_at + R"(","files":[{"id":")" + file + R"(","encrypted_name":[5],"name_nonce":)" +
          byte_array(12, 1) + R"(,"blind_index":)" + byte_array(32, 1) +
          R"(,"destination_path":"vaultmere-restored/x/a.txt","original_size":64,"restored_size":0,"total_chunks":1,"chunks_completed":0,"status":"skipped","error_message":null}]}})");
  auto latest = get("api/restore_job/latest");
  EXPECT_EQ(field(latest.body, "id"), job);
  EXPECT_TRUE(post("api/restore_job/list", R"({"page":1,"page_size":10})").body.ends_with(R"("total_count":1})"));
}

// Tries combinations of destination type, storage and prefix, then checks that a job refuses a
// version from another configuration.
TEST_F(ServiceJobs, RestoreDestinationsMustBeConsistent) {
  auto s = add_setup();
  auto other_config = add_config(s.storage, s.device);
  // Uses the same storage and device as the main setup, so the configuration is the one thing that
  // sets this version apart.
  auto foreign_version = add_backed_up_version({s.storage, s.device, other_config}, 1, 0x12, 8);
  // Uses post instead of create because refusals are expected here. The destination argument is a
  // run of JSON members without braces or outer commas.
  auto create_job = [&](const std::string& destination) {
    return post("api/restore_job/create", R"({"backup_config_id":")" + s.config +
                                              R"(","overwrite_behavior":"Overwrite",)" + destination +
                                              R"(,"started_at":"2024-05-02T00:00:00Z"})");
  };
  struct Case {
    std::string destination;
    long status;
  };
  // A custom path needs a prefix, a configured storage needs a storage id, and an original path
  // must not have one. A well-formed storage id that does not exist gives 404, while inconsistent
  // or unknown destinations give 400.
  const Case cases[] = {
      {R"("destination_type":"original_path","destination_storage_id":null,"destination_prefix":null)", 200},
      {R"("destination_type":"download_folder","destination_storage_id":null,"destination_prefix":null)", 200},
      {R"("destination_type":"custom_path","destination_storage_id":null,"destination_prefix":"/tmp/out")", 200},
      {R"("destination_type":"custom_path","destination_storage_id":null,"destination_prefix":null)", 400},
      {R"("destination_type":"configured_storage","destination_storage_id":null,"destination_prefix":"p")", 400},
      {R"("destination_type":"original_path","destination_storage_id":")" + s.storage +
           R"(","destination_prefix":null)",
       400},
      {R"("destination_type":"configured_storage","destination_storage_id":"00000000-0000-4000-8000-000000000000","destination_prefix":"p")",
       404},
      {R"("destination_type":"somewhere","destination_storage_id":null,"destination_prefix":null)", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(create_job(c.destination).status, c.status) << c.destination;
  // Three of the eight cases succeed, so the refused requests left no job behind.
  EXPECT_EQ(service.restore_jobs(user).size(), 3u);

  // The first job is the original_path case. It was created for the main configuration, so the
  // foreign version cannot belong to it.
  auto job = service.restore_jobs(user)[0].id;
  auto foreign =
      post("api/restore_job/file/create", R"({"job_id":")" + job + R"(","remote_file_version_id":")" + foreign_version +
                                              R"(","encrypted_name":[5],"name_nonce":)" + byte_array(12, 1) +
                                              R"(,"blind_index":)" + byte_array(32, 1) + R"(,"original_size":8})");
  EXPECT_EQ(foreign.status, 400) << "a version of another configuration";
}

}  // namespace
}  // namespace vm::test
