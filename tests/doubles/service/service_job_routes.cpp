// Backup jobs with their file rows and clean-up log, and restore jobs with their file rows.
#include <algorithm>

#include "doubles/service/service_impl.h"

namespace vm::test {

using namespace service;

namespace {

// The state of an open job. Creating file rows and closing a job require it, and the resumable and
// stale searches look for it.
constexpr const char* kRunning = "running";
// The state of an open file row, kept apart from the job's: a row leaves it once, through its
// file/complete call.
constexpr const char* kInProgress = "in_progress";

// Jobs newest first: by start time, and of equal start times the one created last.
template <typename Job>
std::vector<const Job*> newest_first(const std::vector<Job>& jobs) {
  // The pointers lead into the caller's vector, so the result must not be kept past an append to
  // it.
  std::vector<const Job*> out;
  for (const auto& j : jobs) out.push_back(&j);
  // Start times come from the client and may be equal or out of order, so the position alone does
  // not decide. For equal times the addresses do: the jobs lie in one vector in creation order, so
  // the higher address is the later job.
  std::sort(out.begin(), out.end(), [](const Job* a, const Job* b) {
    return a->started_at != b->started_at ? a->started_at > b->started_at : a > b;
  });
  return out;
}

// Pages count from 1, as the user interface asks for them.
template <typename Job, typename Summary>
Reply job_page(const std::vector<Job>& jobs, const Fields& body, Summary summary) {
  auto page = body.i64("page");
  auto page_size = body.i64("page_size");
  // Page numbers and sizes out of range are refused rather than clamped, and before the jobs are
  // sorted.
  if (page < 1) throw validation("page must be at least 1");
  if (page_size < 1 || page_size > 100) throw validation("page_size must be between 1 and 100");
  auto ordered = newest_first(jobs);
  Json list = Json::array();
  // Page 2 with a size of 10 starts at index 10 and ends before 20. A page past the end gives an
  // empty list, not a refusal.
  auto first = (page - 1) * page_size;
  for (auto i = first; i < static_cast<std::int64_t>(ordered.size()) && i < first + page_size; ++i)
    list.push_back(summary(*ordered[static_cast<std::size_t>(i)]));
  // The total counts all the user's jobs of this kind, not those on the page, so the client can
  // work out how many pages there are.
  return json_reply(Json{{"jobs", std::move(list)}, {"total_count", ordered.size()}});
}

template <typename Job, typename Summary>
Reply latest_job(const std::vector<Job>& jobs, Summary summary) {
  auto ordered = newest_first(jobs);
  // A user without jobs gets a null job with status 200 rather than NotFound.
  return json_reply(Json{{"job", ordered.empty() ? Json(nullptr) : summary(*ordered.front())}});
}

// The file row with this id among all jobs' rows, with its job. Rows are indexed as they are
// made; a miss indexes every row once more (rows a test added itself), so a job of many
// files costs the same per call as one of a few.
template <typename Job>
auto find_file(std::vector<Job>& jobs, UserState::RowAt& at, const std::string& id, const char* resource) {
  // An index entry is trusted only if its position still exists and the row there carries the
  // wanted id, so a stale entry counts as a miss and cannot lead to another row.
  auto row = [&](const std::pair<std::size_t, std::size_t>& p) {
    auto [j, f] = p;
    return j < jobs.size() && f < jobs[j].files.size() && jobs[j].files[f].id == id;
  };
  auto it = at.find(id);
  if (it == at.end() || !row(it->second)) {
    // The rebuild starts from an empty index, which drops stale entries as well. An unknown id
    // costs this full pass too before it is refused.
    at.clear();
    for (std::size_t j = 0; j < jobs.size(); ++j)
      for (std::size_t f = 0; f < jobs[j].files.size(); ++f) at[jobs[j].files[f].id] = {j, f};
    it = at.find(id);
    if (it == at.end()) throw not_found(resource);
  }
  auto [j, f] = it->second;
  // Both pointers lead into the user's vectors and hold only until a job or a row is appended.
  return std::pair{&jobs[j], &jobs[j].files[f]};
}

// Indexes the row just appended to `job`'s files.
template <typename Job>
void index_new_file(const std::vector<Job>& jobs, const Job& job, UserState::RowAt& at) {
  // The job's position is its distance from the start of the vector, so `job` must be the element
  // itself and not a copy, and the row must already be appended. The first file of the third job
  // is indexed as {2, 0}.
  at[job.files.back().id] = {static_cast<std::size_t>(&job - jobs.data()), job.files.size() - 1};
}

template <typename Job>
void require_running(const Job& job, const char* what) {
  // `what` is the kind of job that the refusal names.
  if (job.status != kRunning) throw validation(std::string(what) + " " + job.id + " is not running");
}

// The allowed texts differ by caller: a skipped file is possible in a restore but not in a backup,
// for example. The comparison is exact, case included.
std::string read_status(const Fields& body, std::initializer_list<std::string_view> allowed) {
  auto status = body.text("status");
  if (std::find(allowed.begin(), allowed.end(), status) == allowed.end())
    throw validation("unknown status \"" + status + "\" in " + body.name("status"));
  return status;
}

// Closes a running job with the status and message the client sent.
template <typename Job>
void close_job(Job& job, const Fields& body, std::initializer_list<std::string_view> statuses, ServiceTime at) {
  // The state is checked first and the body is read before the job changes, so a refused request
  // leaves the job running and the client can send it again.
  require_running(job, "job");
  auto status = read_status(body, statuses);
  job.error_message = body.optional_text("error_message");
  job.status = status;
  job.completed_at = at;
}

// The three reads of a job family: a page, one job with its files, the newest job.
template <typename Job>
void register_job_reads(ServiceDouble::Impl& impl, const std::string& area, std::vector<Job> UserState::*jobs,
                        Job& (UserState::*find)(const std::string&), Json (*summary)(const Job&),
                        Json (*detail)(const Job&), const char* list_record, const char* detail_record) {
  // The lambdas copy the member and function pointers they use, because they are called long after
  // this function has returned. The record names are kept as bare pointers, so callers must pass
  // texts that last, such as literals.
  impl.user_route("POST", "/api/" + area + "/list", [=](UserState& user, const httplib::Request& req) {
    RequestBody request(req, list_record);
    return job_page(user.*jobs, request.fields, summary);
  });
  impl.user_route("POST", "/api/" + area + "/detail", [=](UserState& user, const httplib::Request& req) {
    // `find` is the user's own lookup for this kind of job; it refuses an id the user does not
    // own, so `detail` always gets an existing job.
    RequestBody request(req, detail_record);
    return json_reply(Json{{"job", detail((user.*find)(request.fields.uuid("id")))}});
  });
  impl.user_route("GET", "/api/" + area + "/latest",
                  [=](UserState& user, const httplib::Request&) { return latest_job(user.*jobs, summary); });
}

// Reads a byte count in 64 bits. Zero passes, as an empty file or one without uploaded bytes needs
// it.
std::int64_t read_size(const Fields& body, std::string_view key) {
  auto v = body.i64(key);
  if (v < 0) throw validation(body.name(key) + " must not be negative");
  return v;
}

// The 32-bit counterpart for numbers of chunks, with the same rule that zero is valid and a
// negative value is not.
std::int32_t read_count(const Fields& body, std::string_view key) {
  auto v = body.i32(key);
  if (v < 0) throw validation(body.name(key) + " must not be negative");
  return v;
}

// The three byte strings that stand for a file name in requests. The order of the members matters:
// read_encrypted_path fills them by position.
struct EncryptedPath {
  ServiceBytes ciphertext, nonce, blind_index;
};

// Reads and checks the name fields for backup rows, restore rows and clean-up entries alike, so
// all three refuse the same input. The nonce must be 12 bytes and the blind index 32; the
// encrypted name has no length check here.
EncryptedPath read_encrypted_path(const Fields& body, std::string_view blind_index_key = "blind_index") {
  EncryptedPath p{body.bytes("encrypted_name"), body.bytes("name_nonce"), body.bytes(blind_index_key)};
  require_length(p.nonce, 12, body.name("name_nonce"));
  require_length(p.blind_index, 32, body.name(blind_index_key));
  return p;
}

// The totals are added up from the rows at every call, so no stored sum can drift from them. Open
// and failed rows count too: with files of 100 and 50 bytes, of which only the first is completed
// with 60 uploaded and 40 deduplicated, the sums are 150, 60 and 40.
Json backup_summary_json(const BackupJobRecord& j) {
  std::int64_t original = 0, uploaded = 0, deduplicated = 0;
  for (const auto& f : j.files) {
    original += f.original_size;
    uploaded += f.uploaded_size;
    deduplicated += f.deduplicated_size;
  }
  return Json{{"id", j.id},
              {"backup_config_id", j.backup_config_id},
              {"status", j.status},
              {"total_files", j.files.size()},
              {"original_bytes", original},
              {"uploaded_bytes", uploaded},
              {"deduplicated_bytes", deduplicated},
              {"started_at", format_time(j.started_at)},
              {"completed_at", optional_time_json(j.completed_at)}};
}

Json backup_detail_json(const BackupJobRecord& j) {
  // The totals and times are taken from the summary, so the list and the detail of one job cannot
  // disagree.
  Json summary = backup_summary_json(j);
  std::int32_t succeeded = 0, failed = 0, deduplicated_chunks = 0;
  Json files = Json::array();
  for (const auto& f : j.files) {
    // A comparison adds 1 or 0. A row in progress adds to neither count: one completed, one failed
    // and one open file give 3 in total, 1 succeeded and 1 failed.
    succeeded += f.status == "completed";
    failed += f.status == "failed";
    deduplicated_chunks += f.deduplicated_chunks;
    files.push_back(Json{{"id", f.id},
                         {"encrypted_name", bytes_json(f.encrypted_name)},
                         {"name_nonce", bytes_json(f.name_nonce)},
                         {"blind_index", bytes_json(f.blind_index)},
                         {"original_size", f.original_size},
                         {"uploaded_size", f.uploaded_size},
                         {"deduplicated_size", f.deduplicated_size},
                         {"total_chunks", f.total_chunks},
                         {"deduplicated_chunks", f.deduplicated_chunks},
                         {"status", f.status},
                         {"error_message", optional_text_json(f.error_message)}});
  }
  return Json{{"id", j.id},
              {"backup_config_id", j.backup_config_id},
              {"status", j.status},
              {"total_files", summary["total_files"]},
              {"total_files_succeeded", succeeded},
              {"total_files_failed", failed},
              {"original_bytes", summary["original_bytes"]},
              {"uploaded_bytes", summary["uploaded_bytes"]},
              {"deduplicated_bytes", summary["deduplicated_bytes"]},
              {"deduplicated_chunks", deduplicated_chunks},
              {"error_message", optional_text_json(j.error_message)},
              {"started_at", summary["started_at"]},
              {"completed_at", summary["completed_at"]},
              {"files", std::move(files)}};
}

// Like the backup summary, this adds up all rows whatever their status; a row adds nothing to the
// restored bytes until its completion reports them.
Json restore_summary_json(const RestoreJobRecord& j) {
  std::int64_t original = 0, restored = 0;
  for (const auto& f : j.files) {
    original += f.original_size;
    restored += f.restored_size;
  }
  return Json{{"id", j.id},
              {"backup_config_id", j.backup_config_id},
              {"overwrite_behavior", j.overwrite_behavior},
              {"destination_type", j.destination_type},
              {"destination_storage_id", optional_text_json(j.destination_storage_id)},
              {"destination_prefix", optional_text_json(j.destination_prefix)},
              {"status", j.status},
              {"total_files", j.files.size()},
              {"original_bytes", original},
              {"restored_bytes", restored},
              {"started_at", format_time(j.started_at)},
              {"completed_at", optional_time_json(j.completed_at)}};
}

Json restore_detail_json(const RestoreJobRecord& j) {
  Json summary = restore_summary_json(j);
  std::int32_t succeeded = 0, failed = 0;
  Json files = Json::array();
  for (const auto& f : j.files) {
    // A file left as it was at the destination is no failure of the job.
    succeeded += f.status == "completed" || f.status == "skipped";
    // Open rows are in neither count, so the two may add up to less than the total while the job
    // runs.
    failed += f.status == "failed";
    files.push_back(Json{{"id", f.id},
                         {"encrypted_name", bytes_json(f.encrypted_name)},
                         {"name_nonce", bytes_json(f.name_nonce)},
                         {"blind_index", bytes_json(f.blind_index)},
                         {"destination_path", optional_text_json(f.destination_path)},
                         {"original_size", f.original_size},
                         {"restored_size", f.restored_size},
                         {"total_chunks", f.total_chunks},
                         {"chunks_completed", f.chunks_completed},
                         {"status", f.status},
                         {"error_message", optional_text_json(f.error_message)}});
  }
  Json detail;
  // These fields pass unchanged from the summary; the counts, the message and the rows that only
  // the detail has are added below.
  for (const char* key : {"id", "backup_config_id", "overwrite_behavior", "destination_type", "destination_storage_id",
                          "destination_prefix", "status", "total_files"})
    detail[key] = summary[key];
  detail["total_files_succeeded"] = succeeded;
  detail["total_files_failed"] = failed;
  detail["original_bytes"] = summary["original_bytes"];
  detail["restored_bytes"] = summary["restored_bytes"];
  detail["error_message"] = optional_text_json(j.error_message);
  detail["started_at"] = summary["started_at"];
  detail["completed_at"] = summary["completed_at"];
  detail["files"] = std::move(files);
  return detail;
}

}  // namespace

// Both kinds of job follow one path: create the job, create a row per file, complete each row,
// then complete the job. Only backup jobs record their last activity, which the calls that change
// a job renew and abandon_stale reads.
void ServiceDouble::Impl::register_job_routes() {
  user_route("POST", "/api/backup_job/create", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CreateBackupJobRequest");
    const auto& body = request.fields;
    BackupJobRecord job;
    job.id = new_id();
    // The lookup refuses a configuration the user does not own, so no job is stored for it.
    job.backup_config_id = user.config(body.uuid("backup_config_id")).id;
    job.status = kRunning;
    // Two clocks are in play: the client's start time orders the lists, while the activity below
    // uses the double's clock, so staleness does not depend on what the client sent.
    job.started_at = body.time("started_at");
    job.last_activity_at = now();
    user.backup_jobs.push_back(std::move(job));
    // The id is read from the stored job, since the local one has been moved from.
    return json_reply(Json{{"id", user.backup_jobs.back().id}});
  });

  user_route("POST", "/api/backup_job/file/create", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CreateBackupJobFileRequest");
    const auto& body = request.fields;
    auto& job = user.backup_job(body.uuid("job_id"));
    require_running(job, "backup job");
    // The row is built in a local and appended only when every field has been read, so a refused
    // request leaves no half-filled row in the job.
    auto path = read_encrypted_path(body);
    BackupJobFileRecord file;
    file.id = new_id();
    file.encrypted_name = std::move(path.ciphertext);
    file.name_nonce = std::move(path.nonce);
    file.blind_index = std::move(path.blind_index);
    file.original_size = read_size(body, "original_size");
    file.status = kInProgress;
    job.files.push_back(std::move(file));
    // Must follow the append, as it indexes the last row. `job` is a reference into backup_jobs,
    // which the position arithmetic relies on.
    index_new_file(user.backup_jobs, job, user.backup_job_file_at);
    job.last_activity_at = now();
    return json_reply(Json{{"id", job.files.back().id}});
  });

  user_route("POST", "/api/backup_job/file/complete", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CompleteBackupJobFileRequest");
    const auto& body = request.fields;
    // The request names only the row; the index supplies the job as well, whose activity is
    // renewed below.
    auto [job, file] = find_file(user.backup_jobs, user.backup_job_file_at, body.uuid("id"), "backup job file");
    // A failed row is final too: it cannot be completed again later.
    if (file->status != kInProgress) throw validation("backup job file " + file->id + " is already completed");
    // The fields go into a copy that replaces the row at the end. If, say, the fourth field is
    // refused, the row stays in progress with its old figures and the call can be repeated.
    BackupJobFileRecord done = *file;
    done.uploaded_size = read_size(body, "uploaded_size");
    done.deduplicated_size = read_size(body, "deduplicated_size");
    done.total_chunks = read_count(body, "total_chunks");
    done.deduplicated_chunks = read_count(body, "deduplicated_chunks");
    done.status = read_status(body, {"completed", "failed"});
    done.error_message = body.optional_text("error_message");
    *file = std::move(done);
    job->last_activity_at = now();
    return no_content();
  });

  user_route("POST", "/api/backup_job/complete", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CompleteBackupJobRequest");
    const auto& body = request.fields;
    auto& job = user.backup_job(body.uuid("id"));
    // A backup may end with errors in some of its files; the client decides which of the three
    // applies, and the statuses of the rows are not compared with it.
    close_job(job, body, {"completed", "completed_with_errors", "failed"}, now());
    job.last_activity_at = now();
    return no_content();
  });

  user_route("POST", "/api/backup_job/cleanup/log", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CleanupLogRequest");
    const auto& body = request.fields;
    // The job's status is not asked for, so clean-up entries can be logged before or after it is
    // closed.
    auto& job = user.backup_job(body.uuid("job_id"));
    const Json& files = body.value("files");
    if (!files.is_array()) throw validation("invalid type: expected a sequence for " + body.name("files"));
    // Entries are gathered here first, so a bad one in the middle of the list refuses the whole
    // request and none of it is logged.
    std::vector<CleanupLogFileRecord> logged;
    for (const auto& f : files) {
      if (!f.is_object()) throw validation("invalid type: expected a CleanupLogFile in " + body.name("files"));
      Fields record(f, "CleanupLogFile");
      auto path = read_encrypted_path(record);
      logged.push_back(
          {std::move(path.ciphertext), std::move(path.nonce), std::move(path.blind_index), read_size(record, "size")});
    }
    // Calls add to the log rather than replace it; sending the same list twice records it twice.
    // An empty list adds nothing but still counts as activity.
    job.cleanup_log.insert(job.cleanup_log.end(), logged.begin(), logged.end());
    job.last_activity_at = now();
    return no_content();
  });

  // The member pointers choose the vector and the lookup for this family, which lets one template
  // serve backup and restore jobs.
  register_job_reads(*this, "backup_job", &UserState::backup_jobs, &UserState::backup_job, backup_summary_json,
                     backup_detail_json, "ListBackupJobsRequest", "GetBackupJobDetailRequest");

  user_route("POST", "/api/backup_job/resumable", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "GetResumableBackupJobRequest");
    const auto& config = user.config(request.fields.uuid("backup_config_id"));
    // The first match wins, so of several open jobs of one configuration the one that started last
    // is offered. Its age plays no part: a long idle job is offered until abandon_stale closes it.
    for (const auto* job : newest_first(user.backup_jobs)) {
      if (job->backup_config_id != config.id || job->status != kRunning) continue;
      Json done = Json::array();
      for (const auto& f : job->files)
        if (f.status == "completed") done.push_back(bytes_json(f.blind_index));
      // The outer "job" is either null or an object that itself holds the summary under "job",
      // next to the blind indexes of completed files. Files that failed or are still open are left
      // out of that list.
      return json_reply(Json{{"job", Json{{"job", backup_summary_json(*job)}, {"completed_blind_indexes", done}}}});
    }
    return json_reply(Json{{"job", nullptr}});
  });

  user_route("POST", "/api/backup_job/abandon_stale", [this](UserState& user, const httplib::Request&) {
    std::uint32_t count = 0;
    for (auto& job : user.backup_jobs) {
      // A job idle for exactly the stale age is closed: with the default of one hour, 59 minutes
      // keep it open and 60 do not. The start time does not matter, so a long job that keeps
      // reporting files stays open.
      if (job.status != kRunning || now() - job.last_activity_at < stale_job_after) continue;
      job.status = "abandoned";
      job.error_message = "Abandoned: no activity for too long";
      job.completed_at = now();
      // Only jobs closed by this call are counted; a second call straight after finds them no
      // longer running.
      ++count;
    }
    return json_reply(Json{{"count", count}});
  });

  user_route("POST", "/api/restore_job/create", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CreateRestoreJobRequest");
    const auto& body = request.fields;
    // The job stays local until all the checks below have passed, so a refusal stores nothing.
    RestoreJobRecord job;
    job.id = new_id();
    job.backup_config_id = user.config(body.uuid("backup_config_id")).id;
    job.overwrite_behavior = read_unit_variant(body.value("overwrite_behavior"), body.name("overwrite_behavior"),
                                               {"Overwrite", "KeepBoth", "SkipIfExists"});
    job.destination_type = body.text("destination_type");
    job.destination_storage_id = body.optional_uuid("destination_storage_id");
    job.destination_prefix = body.optional_text("destination_prefix");
    job.started_at = body.time("started_at");
    static constexpr std::string_view kinds[] = {"original_path", "download_folder", "custom_path",
                                                 "configured_storage"};
    if (std::find(std::begin(kinds), std::end(kinds), job.destination_type) == std::end(kinds))
      throw validation("unknown destination_type \"" + job.destination_type + "\"");
    bool to_storage = job.destination_type == "configured_storage";
    // Refuses both mismatches at once: configured_storage without a storage id, and a storage id
    // with any other destination type.
    if (to_storage != job.destination_storage_id.has_value())
      throw validation("destination_storage_id is required for configured_storage and only for it");
    // Called only for its refusal when the storage is not the user's; the record it returns is not
    // needed.
    if (to_storage) user.storage(*job.destination_storage_id);
    // A missing prefix and an empty one are refused alike. For the other destination types the
    // prefix is stored as sent, without a check.
    if (job.destination_type == "custom_path" && job.destination_prefix.value_or("").empty())
      throw validation("destination_prefix is required for custom_path");
    job.status = kRunning;
    user.restore_jobs.push_back(std::move(job));
    return json_reply(Json{{"id", user.restore_jobs.back().id}});
  });

  user_route("POST", "/api/restore_job/file/create", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CreateRestoreJobFileRequest");
    const auto& body = request.fields;
    auto& job = user.restore_job(body.uuid("job_id"));
    require_running(job, "restore job");
    const auto& version = user.version(body.uuid("remote_file_version_id"));
    // Owning the version is not enough: it must come from the configuration this job restores, or
    // the job would mix files of different backups.
    if (version.backup_config_id != job.backup_config_id)
      throw validation("file version " + version.id + " does not belong to the restore job's configuration");
    auto path = read_encrypted_path(body);
    RestoreJobFileRecord file;
    file.id = new_id();
    file.remote_file_version_id = version.id;
    file.encrypted_name = std::move(path.ciphertext);
    file.name_nonce = std::move(path.nonce);
    file.blind_index = std::move(path.blind_index);
    file.original_size = read_size(body, "original_size");
    // The total comes from the references the double holds, not from the client. They are counted
    // per chunk index, so one chunk used at two places of the file counts twice. `find` adds no
    // empty entry for a version without chunks, whose total stays 0.
    if (auto refs = user.version_chunks.find(version.id); refs != user.version_chunks.end())
      file.total_chunks = static_cast<std::int32_t>(refs->second.size());
    file.status = kInProgress;
    job.files.push_back(std::move(file));
    index_new_file(user.restore_jobs, job, user.restore_job_file_at);
    return json_reply(Json{{"id", job.files.back().id}});
  });

  user_route("POST", "/api/restore_job/file/complete", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CompleteRestoreJobFileRequest");
    const auto& body = request.fields;
    auto [job, file] = find_file(user.restore_jobs, user.restore_job_file_at, body.uuid("id"), "restore job file");
    // As with backup rows, each outcome is final, a skip included.
    if (file->status != kInProgress) throw validation("restore job file " + file->id + " is already completed");
    RestoreJobFileRecord done = *file;
    done.restored_size = read_size(body, "restored_size");
    // The client's "total_chunks" is what it restored, so it goes to chunks_completed and the
    // version's own total stays for comparison. If a version has 4 chunks and the client reports
    // 3, the row shows 3 of 4.
    done.chunks_completed = read_count(body, "total_chunks");
    done.status = read_status(body, {"completed", "failed", "skipped"});
    // The path is first known here, not when the row is created; a request without one leaves it
    // empty.
    done.destination_path = body.optional_text("destination_path");
    done.error_message = body.optional_text("error_message");
    *file = std::move(done);
    return no_content();
  });

  user_route("POST", "/api/restore_job/complete", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CompleteRestoreJobRequest");
    const auto& body = request.fields;
    // The same three statuses as for a backup job. No activity is noted, as restore jobs are not
    // subject to abandon_stale.
    close_job(user.restore_job(body.uuid("id")), body, {"completed", "completed_with_errors", "failed"}, now());
    return no_content();
  });

  register_job_reads(*this, "restore_job", &UserState::restore_jobs, &UserState::restore_job, restore_summary_json,
                     restore_detail_json, "ListRestoreJobsRequest", "GetRestoreJobDetailRequest");
}

}  // namespace vm::test
