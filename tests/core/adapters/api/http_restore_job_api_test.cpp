/*
 * Checks the restore job client against a scripted service, from creating a job and its files
 * through completing them to listing, detail and the latest job. Most of the larger request values
 * are built first, then one table pairs each call with the exact JSON it must send and the reply
 * it must return. Optional fields matter throughout: those left unset must be sent as null, and a
 * null in a reply must survive the round trip.
 */
#include "adapters/api/http_restore_job_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

using test::fill;
using test::id;

// A finished job, used both inside the list reply and as the latest job. It has no succeeded and
// failed counts and no files, unlike the detail below.
const std::string kRestoreSummaryJson = fill(
    R"({"id":"$R","backup_config_id":"$B","overwrite_behavior":"KeepBoth","destination_type":"custom_path",)"
    R"("destination_storage_id":null,"destination_prefix":"/home/ada/restored","status":"completed","total_files":1,)"
    R"("original_bytes":10,"restored_bytes":10,"started_at":"2025-01-02T03:04:05Z","completed_at":"2025-01-02T03:04:09Z"})");
// A job that failed part way: one of two chunks done and 4 of 10 bytes restored. Its completed_at
// is null, and the same error text appears on the job and on its file.
const std::string kRestoreDetailJson =
    fill(R"({"id":"$R","backup_config_id":"$B","overwrite_behavior":"Overwrite","destination_type":"original_path",)"
         R"("destination_storage_id":null,"destination_prefix":null,"status":"failed","total_files":1,)"
         R"("total_files_succeeded":0,"total_files_failed":1,"original_bytes":10,"restored_bytes":4,)"
         R"("error_message":"Not found: chunk","started_at":"2025-01-02T03:04:05Z","completed_at":null,)"
         R"("files":[{"id":"$F","encrypted_name":[1],"name_nonce":[2],"blind_index":[3],)"
         R"("destination_path":"/home/ada/a.txt","original_size":10,"restored_size":4,"total_chunks":2,)"
         R"("chunks_completed":1,"status":"failed","error_message":"Not found: chunk"}]})");

TEST(HttpRestoreJobApi, EachOperationSendsItsRequestAndPassesTheReplyThrough) {
  test::AreaService s;
  HttpRestoreJobApi jobs(s.connection());
  // 123000000 nanoseconds is 0.123 s, so the requests must carry 2025-01-02T03:04:05.123Z, with
  // three decimals and not nine.
  DateTime started = DateTime::from_unix(1735787045, 123000000);
  // The constant already ends in a slash, as the expected destination_prefix shows, so the id is
  // appended directly.
  std::string storage_prefix = std::string(api::restore_destination::kStoragePrefix) + test::id_text('U');
  api::CreateRestoreJobRequest into_storage{
      .backup_config_id = id('B'),
      .overwrite_behavior = api::OverwriteBehavior::SkipIfExists,
      .destination_type = std::string(api::restore_destination::kConfiguredStorage),
      .destination_storage_id = id('S'),
      .destination_prefix = storage_prefix,
      .started_at = started};
  // An in-place restore names no destination of its own: storage id and prefix stay unset and go
  // out as null.
  api::CreateRestoreJobRequest in_place{.backup_config_id = id('B'),
                                        .overwrite_behavior = api::OverwriteBehavior::KeepBoth,
                                        .destination_type = std::string(api::restore_destination::kOriginalPath),
                                        .started_at = started};
  // A skipped file is still reported through complete_file, with zero bytes and chunks, a
  // destination path and no error, which is sent as null.
  api::CompleteRestoreJobFileRequest skipped{.id = id('F'),
                                             .restored_size = 0,
                                             .total_chunks = 0,
                                             .status = std::string(api::restore_status::kSkipped),
                                             .destination_path = storage_prefix + "/a.txt"};

  // The list case passes page 0 and page size -5 to show that the client does no range check and
  // leaves such values to the service. Latest is covered twice, since having no job yet is a
  // success with a null job and not an error.
  std::vector<test::OperationCase> cases = {
      {"create into a storage", [&] { return test::outcome(jobs.create(into_storage)); }, "POST",
       "/api/restore_job/create",
       fill(R"({"backup_config_id":"$B","overwrite_behavior":"SkipIfExists","destination_type":"configured_storage",)"
            R"("destination_storage_id":"$S","destination_prefix":"vaultmere-restored/$U",)"
            R"("started_at":"2025-01-02T03:04:05.123Z"})"),
       fill(R"({"id":"$R"})")},
      {"create in place", [&] { return test::outcome(jobs.create(in_place)); }, "POST", "/api/restore_job/create",
       fill(R"({"backup_config_id":"$B","overwrite_behavior":"KeepBoth","destination_type":"original_path",)"
            R"("destination_storage_id":null,"destination_prefix":null,"started_at":"2025-01-02T03:04:05.123Z"})"),
       fill(R"({"id":"$R"})")},
      {"create_file",
       [&] {
         // The empty blind index must be sent as [], not dropped or turned into null.
         return test::outcome(jobs.create_file({.job_id = id('R'),
                                                .remote_file_version_id = id('V'),
                                                .encrypted_name = {1},
                                                .name_nonce = {2},
                                                .blind_index = {},
                                                .original_size = 10}));
       },
       "POST", "/api/restore_job/file/create",
       fill(R"({"job_id":"$R","remote_file_version_id":"$V","encrypted_name":[1],"name_nonce":[2],"blind_index":[],)"
            R"("original_size":10})"),
       fill(R"({"id":"$F"})")},
      {"complete_file, skipped", [&] { return test::outcome(jobs.complete_file(skipped)); }, "POST",
       "/api/restore_job/file/complete",
       fill(R"({"id":"$F","restored_size":0,"total_chunks":0,"status":"skipped",)"
            R"("destination_path":"vaultmere-restored/$U/a.txt","error_message":null})"),
       "", true},
      {"complete", [&] { return test::outcome(jobs.complete({.id = id('R'), .status = "completed"})); }, "POST",
       "/api/restore_job/complete", fill(R"({"id":"$R","status":"completed","error_message":null})"), "", true},
      {"list", [&] { return test::outcome(jobs.list({.page = 0, .page_size = -5})); }, "POST", "/api/restore_job/list",
       R"({"page":0,"page_size":-5})", R"({"jobs":[)" + kRestoreSummaryJson + R"(],"total_count":1})"},
      {"detail", [&] { return test::outcome(jobs.detail({.id = id('R')})); }, "POST", "/api/restore_job/detail",
       fill(R"({"id":"$R"})"), R"({"job":)" + kRestoreDetailJson + "}"},
      {"latest, none yet", [&] { return test::outcome(jobs.latest()); }, "GET", "/api/restore_job/latest", std::nullopt,
       R"({"job":null})"},
      {"latest", [&] { return test::outcome(jobs.latest()); }, "GET", "/api/restore_job/latest", std::nullopt,
       R"({"job":)" + kRestoreSummaryJson + "}"},
  };
  test::run_operation_table(s, cases);
}

}  // namespace
}  // namespace vm
