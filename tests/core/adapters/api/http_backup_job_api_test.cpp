/*
 * Checks the backup job client by running a table of calls against a scripted service, from
 * creating a job and its files through completion, queries and the cleanup log. Rows share one
 * client, and the reply fragments below are spliced into larger envelopes. Several operations
 * appear twice to cover an optional part both present and absent, such as an error message or an
 * open job.
 */
#include "adapters/api/http_backup_job_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

using test::fill;
using test::id;

// Shared by list, latest and resumable, which wrap the same job object differently. completed_at
// is null although the status is "completed", so the client must accept a job without an end time.
const std::string kSummary =
    fill(R"({"id":"$J","backup_config_id":"$B","status":"completed","total_files":2,"original_bytes":10,)"
         R"("uploaded_bytes":5,"deduplicated_bytes":5,"started_at":"2025-01-02T03:04:05Z","completed_at":null})");
// The detail form adds per-file entries and success and failure counts. total_files is 2 while one
// file is listed, so the counts have to be passed on as received and not derived from the list.
// The end time carries .500 and the start time no fraction, which covers both timestamp forms.
const std::string kDetail = fill(
    R"({"id":"$J","backup_config_id":"$B","status":"completed_with_errors","total_files":2,"total_files_succeeded":1,)"
    R"("total_files_failed":1,"original_bytes":10,"uploaded_bytes":5,"deduplicated_bytes":0,"deduplicated_chunks":0,)"
    R"("error_message":"1 file(s) failed during backup","started_at":"2025-01-02T03:04:05Z",)"
    R"("completed_at":"2025-01-02T03:05:00.500Z","files":[{"id":"$F","encrypted_name":[1],"name_nonce":[2],)"
    R"("blind_index":[3],"original_size":10,"uploaded_size":0,"deduplicated_size":0,"total_chunks":0,)"
    R"("deduplicated_chunks":0,"status":"failed","error_message":"Permission denied: a.txt"}]})");

TEST(HttpBackupJobApi, EachOperationSendsItsRequestAndPassesTheReplyThrough) {
  test::AreaService s;
  HttpBackupJobApi jobs(s.connection());
  // The milliseconds matter: the create row expects .123 in the body, so a formatter that cut
  // times to whole seconds would fail there.
  DateTime started = DateTime::parse_rfc3339("2025-01-02T03:04:05.123Z").value();
  // error_message is left unset and must be sent as null. The complete_file row covers that, along
  // with zero counts being written out rather than dropped.
  api::CompleteBackupJobFileRequest file_done{.id = id('F'),
                                              .uploaded_size = 4096,
                                              .deduplicated_size = 0,
                                              .total_chunks = 1,
                                              .deduplicated_chunks = 0,
                                              .status = "completed"};
  api::CleanupLogFile removed{.encrypted_name = {1}, .name_nonce = {2}, .blind_index = {3}, .size = 100};

  // Rows whose reply is the empty string also set the flag after it to true; these are the calls
  // that get no JSON back. "job":null in the latest and resumable rows is a normal answer meaning
  // there is no such job, not an error. A resumable job sits two levels deep, as
  // {"job":{"job":...}}, beside a list of byte arrays. The page number -1 goes out unchanged, so
  // the client does no range check on it.
  std::vector<test::OperationCase> cases = {
      {"create", [&] { return test::outcome(jobs.create({.backup_config_id = id('B'), .started_at = started})); },
       "POST", "/api/backup_job/create", fill(R"({"backup_config_id":"$B","started_at":"2025-01-02T03:04:05.123Z"})"),
       fill(R"({"id":"$J"})")},
      {"create_file",
       [&] {
         // Bytes are written as JSON numbers, so {7, 0, 255} becomes [7,0,255]; the empty blind
         // index stays in the body as [].
         return test::outcome(jobs.create_file({.job_id = id('J'),
                                                .encrypted_name = {7, 0, 255},
                                                .name_nonce = {1, 2},
                                                .blind_index = {},
                                                .original_size = 4096}));
       },
       "POST", "/api/backup_job/file/create",
       fill(R"({"job_id":"$J","encrypted_name":[7,0,255],"name_nonce":[1,2],"blind_index":[],"original_size":4096})"),
       fill(R"({"id":"$F"})")},
      {"complete_file", [&] { return test::outcome(jobs.complete_file(file_done)); }, "POST",
       "/api/backup_job/file/complete",
       fill(R"({"id":"$F","uploaded_size":4096,"deduplicated_size":0,"total_chunks":1,"deduplicated_chunks":0,)"
            R"("status":"completed","error_message":null})"),
       "", true},
      {"complete", [&] { return test::outcome(jobs.complete({.id = id('J'), .status = "completed"})); }, "POST",
       "/api/backup_job/complete", fill(R"({"id":"$J","status":"completed","error_message":null})"), "", true},
      {"complete with errors",
       [&] {
         // The expected body spells the message out, which also pins the helper:
         // failed_files_message(2) must give "2 file(s) failed during backup".
         return test::outcome(jobs.complete(
             {.id = id('J'), .status = "completed_with_errors", .error_message = api::failed_files_message(2)}));
       },
       "POST", "/api/backup_job/complete",
       fill(R"({"id":"$J","status":"completed_with_errors","error_message":"2 file(s) failed during backup"})"), "",
       true},
      {"list", [&] { return test::outcome(jobs.list({.page = -1, .page_size = 20})); }, "POST", "/api/backup_job/list",
       R"({"page":-1,"page_size":20})", R"({"jobs":[)" + kSummary + R"(],"total_count":1})"},
      {"detail", [&] { return test::outcome(jobs.detail({.id = id('J')})); }, "POST", "/api/backup_job/detail",
       fill(R"({"id":"$J"})"), R"({"job":)" + kDetail + "}"},
      {"latest", [&] { return test::outcome(jobs.latest()); }, "GET", "/api/backup_job/latest", std::nullopt,
       R"({"job":)" + kSummary + "}"},
      {"latest, no job yet", [&] { return test::outcome(jobs.latest()); }, "GET", "/api/backup_job/latest",
       std::nullopt, R"({"job":null})"},
      {"resumable", [&] { return test::outcome(jobs.resumable({.backup_config_id = id('B')})); }, "POST",
       "/api/backup_job/resumable", fill(R"({"backup_config_id":"$B"})"),
       R"({"job":{"job":)" + kSummary + R"(,"completed_blind_indexes":[[1,2],[3]]}})"},
      {"resumable, none open", [&] { return test::outcome(jobs.resumable({.backup_config_id = id('B')})); }, "POST",
       "/api/backup_job/resumable", fill(R"({"backup_config_id":"$B"})"), R"({"job":null})"},
      {"cleanup_log", [&] { return test::outcome(jobs.cleanup_log({.job_id = id('J'), .files = {removed}})); }, "POST",
       "/api/backup_job/cleanup/log",
       fill(R"({"job_id":"$J","files":[{"encrypted_name":[1],"name_nonce":[2],"blind_index":[3],"size":100}]})"), "",
       true},
      {"cleanup_log of nothing", [&] { return test::outcome(jobs.cleanup_log({.job_id = id('J')})); }, "POST",
       "/api/backup_job/cleanup/log", fill(R"({"job_id":"$J","files":[]})"), "", true},
      {"abandon_stale", [&] { return test::outcome(jobs.abandon_stale()); }, "POST", "/api/backup_job/abandon_stale",
       std::nullopt, R"({"count":2})"},
  };
  // abandon_stale, the last row, is a POST with no body at all, unlike cleanup_log without files,
  // which still sends its job id and an empty array.
  test::run_operation_table(s, cases);
}

}  // namespace
}  // namespace vm
