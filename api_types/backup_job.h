/*
 * Describes the life of a backup job as it is exchanged with the service and shown in the window.
 * Creating a job gives back its id; each file is then opened under that id and closed under the id
 * of its own record, and finally the job is closed with a status and an optional error text. File
 * names go out encrypted, with a nonce and a blind index, and the decrypted views put a path in
 * their place. The service's job detail and the decrypted one share one template and one field
 * list and differ in the file type alone.
 */
#pragma once
// Backup jobs and their per-file records ("api/backup_job/..."). A job's and a file's
// "status" is free text; the texts this side writes are below.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/common.h"
#include "api_types/date_time.h"
#include "api_types/json/json.h"
#include "api_types/uuid.h"

namespace vm::api {

namespace backup_status {
// Status members are std::string and take a string_view by assignment, but not in aggregate
// initialisation, where an explicit std::string(kCompleted) is needed. Since the field is free
// text, a reader must also cope with a status that is none of these three.
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kCompletedWithErrors = "completed_with_errors";
inline constexpr std::string_view kFailed = "failed";
}  // namespace backup_status

// The error text of a job that ended with failed files: "2 file(s) failed during backup".
inline std::string failed_files_message(std::int64_t failed) {
  // Singular and zero get no wording of their own: 1 gives "1 file(s) failed during backup" and 0
  // gives "0 file(s) failed during backup", so call it only when something failed.
  return std::to_string(failed) + " file(s) failed during backup";
}
// With entries the scan skipped as well: "3 file(s) not backed up (1 failed, 2 skipped by the scan)".
inline std::string not_backed_up_message(std::int64_t failed, std::int64_t skipped) {
  // Without skipped entries the shorter text is used. Otherwise both counts are printed even when
  // one is zero: failed 0 and skipped 2 give "2 file(s) not backed up (0 failed, 2 skipped by the
  // scan)".
  if (skipped == 0) return failed_files_message(failed);
  return std::to_string(failed + skipped) + " file(s) not backed up (" + std::to_string(failed) + " failed, " +
         std::to_string(skipped) + " skipped by the scan)";
}

// ---- requests

struct ListBackupJobsRequest {
  // Both members are signed and start at 0, and nothing here checks a range, so the caller has to
  // set them: an untouched request asks for pages of 0 entries.
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  bool operator==(const ListBackupJobsRequest&) const = default;
};
VM_JSON_RECORD(ListBackupJobsRequest, field("page", &Self::page), field("page_size", &Self::page_size))

struct CreateBackupJobRequest {
  Uuid backup_config_id;
  DateTime started_at;
  bool operator==(const CreateBackupJobRequest&) const = default;
};
VM_JSON_RECORD(CreateBackupJobRequest, field("backup_config_id", &Self::backup_config_id),
               field("started_at", &Self::started_at))

struct CreateBackupJobFileRequest {
  Uuid job_id;
  ByteString encrypted_name;
  ByteString name_nonce;
  // ResumableBackupJob lists finished files by such values, so the same name must give the same
  // index in a later run, or a finished file would not be recognised.
  ByteString blind_index;
  std::int64_t original_size = 0;
  bool operator==(const CreateBackupJobFileRequest&) const = default;
};
VM_JSON_RECORD(CreateBackupJobFileRequest, field("job_id", &Self::job_id),
               field("encrypted_name", &Self::encrypted_name), field("name_nonce", &Self::name_nonce),
               field("blind_index", &Self::blind_index), field("original_size", &Self::original_size))

struct CompleteBackupJobFileRequest {
  // The id of the file record, from CreateBackupJobFileResponse. Both ids are Uuid, so passing the
  // job's id would compile and name the wrong record.
  Uuid id;
  std::int64_t uploaded_size = 0;
  std::int64_t deduplicated_size = 0;
  // Signed 32-bit, while the progress records in BackupResult count chunks in std::uint32_t: a
  // count above 2,147,483,647 would turn negative on conversion.
  std::int32_t total_chunks = 0;
  std::int32_t deduplicated_chunks = 0;
  std::string status;
  std::optional<std::string> error_message;
  bool operator==(const CompleteBackupJobFileRequest&) const = default;
};
VM_JSON_RECORD(CompleteBackupJobFileRequest, field("id", &Self::id), field("uploaded_size", &Self::uploaded_size),
               field("deduplicated_size", &Self::deduplicated_size), field("total_chunks", &Self::total_chunks),
               field("deduplicated_chunks", &Self::deduplicated_chunks), field("status", &Self::status),
               field("error_message", &Self::error_message))

struct CompleteBackupJobRequest {
  Uuid id;
  std::string status;
  // failed_files_message and not_backed_up_message make texts for this member; when unset it is
  // written as null.
  std::optional<std::string> error_message;
  bool operator==(const CompleteBackupJobRequest&) const = default;
};
VM_JSON_RECORD(CompleteBackupJobRequest, field("id", &Self::id), field("status", &Self::status),
               field("error_message", &Self::error_message))

struct CleanupLogFile {
  ByteString encrypted_name;
  ByteString name_nonce;
  ByteString blind_index;
  std::int64_t size = 0;
  bool operator==(const CleanupLogFile&) const = default;
};
VM_JSON_RECORD(CleanupLogFile, field("encrypted_name", &Self::encrypted_name), field("name_nonce", &Self::name_nonce),
               field("blind_index", &Self::blind_index), field("size", &Self::size))

// Sent only when the clean-up removed at least one file.
struct CleanupLogRequest {
  Uuid job_id;
  std::vector<CleanupLogFile> files;
  bool operator==(const CleanupLogRequest&) const = default;
};
VM_JSON_RECORD(CleanupLogRequest, field("job_id", &Self::job_id), field("files", &Self::files))

struct GetBackupJobDetailRequest {
  Uuid id;
  bool operator==(const GetBackupJobDetailRequest&) const = default;
};
VM_JSON_RECORD(GetBackupJobDetailRequest, field("id", &Self::id))

struct GetResumableBackupJobRequest {
  Uuid backup_config_id;
  bool operator==(const GetResumableBackupJobRequest&) const = default;
};
VM_JSON_RECORD(GetResumableBackupJobRequest, field("backup_config_id", &Self::backup_config_id))

// ---- records and replies

struct BackupJobSummary {
  Uuid id;
  Uuid backup_config_id;
  std::string status;
  std::int32_t total_files = 0;
  std::int64_t original_bytes = 0;
  std::int64_t uploaded_bytes = 0;
  std::int64_t deduplicated_bytes = 0;
  DateTime started_at;
  // Unset while there is no completion time, and written as null in that case, so test it before
  // computing a duration.
  std::optional<DateTime> completed_at;
  bool operator==(const BackupJobSummary&) const = default;
};
VM_JSON_RECORD(BackupJobSummary, field("id", &Self::id), field("backup_config_id", &Self::backup_config_id),
               field("status", &Self::status), field("total_files", &Self::total_files),
               field("original_bytes", &Self::original_bytes), field("uploaded_bytes", &Self::uploaded_bytes),
               field("deduplicated_bytes", &Self::deduplicated_bytes), field("started_at", &Self::started_at),
               field("completed_at", &Self::completed_at))

struct BackupJobFileSummary {
  Uuid id;
  ByteString encrypted_name;
  ByteString name_nonce;
  ByteString blind_index;
  std::int64_t original_size = 0;
  std::int64_t uploaded_size = 0;
  std::int64_t deduplicated_size = 0;
  std::int32_t total_chunks = 0;
  std::int32_t deduplicated_chunks = 0;
  std::string status;
  std::optional<std::string> error_message;
  bool operator==(const BackupJobFileSummary&) const = default;
};
VM_JSON_RECORD(BackupJobFileSummary, field("id", &Self::id), field("encrypted_name", &Self::encrypted_name),
               field("name_nonce", &Self::name_nonce), field("blind_index", &Self::blind_index),
               field("original_size", &Self::original_size), field("uploaded_size", &Self::uploaded_size),
               field("deduplicated_size", &Self::deduplicated_size), field("total_chunks", &Self::total_chunks),
               field("deduplicated_chunks", &Self::deduplicated_chunks), field("status", &Self::status),
               field("error_message", &Self::error_message))

// The fields of BackupJobSummary interleaved with five more, then the files.
template <class File>
struct BackupJobDetailOf {
  Uuid id;
  Uuid backup_config_id;
  std::string status;
  std::int32_t total_files = 0;
  std::int32_t total_files_succeeded = 0;
  std::int32_t total_files_failed = 0;
  std::int64_t original_bytes = 0;
  std::int64_t uploaded_bytes = 0;
  std::int64_t deduplicated_bytes = 0;
  std::int32_t deduplicated_chunks = 0;
  std::optional<std::string> error_message;
  DateTime started_at;
  std::optional<DateTime> completed_at;
  std::vector<File> files;
  // Also serves the derived details, which declare no comparison of their own: their operands
  // convert to this base. A data member added to a derived struct would be left out of the result
  // without any warning.
  bool operator==(const BackupJobDetailOf&) const = default;
};

namespace detail {
// T is the derived struct, yet &T::id names a member of the base, and such a pointer applies to a
// T object as well. Taking T as a parameter lets one list serve both details. A member added to
// BackupJobDetailOf needs an entry here to reach the JSON of either.
template <class T>
constexpr auto backup_job_detail_fields(std::string_view name) {
  using namespace ::vm::json::decl;
  return record<T>(
      name, field("id", &T::id), field("backup_config_id", &T::backup_config_id), field("status", &T::status),
      field("total_files", &T::total_files), field("total_files_succeeded", &T::total_files_succeeded),
      field("total_files_failed", &T::total_files_failed), field("original_bytes", &T::original_bytes),
      field("uploaded_bytes", &T::uploaded_bytes), field("deduplicated_bytes", &T::deduplicated_bytes),
      field("deduplicated_chunks", &T::deduplicated_chunks), field("error_message", &T::error_message),
      field("started_at", &T::started_at), field("completed_at", &T::completed_at), field("files", &T::files));
}
}  // namespace detail

struct BackupJobDetail : BackupJobDetailOf<BackupJobFileSummary> {};
// std::type_identity is an empty tag that selects the overload by type without building a job. It
// also brings the namespace of BackupJobDetail into argument-dependent lookup, so the function has
// to stay in vm::api to be found that way. The dummy template parameter means that the body is
// instantiated only where it is used.
template <class = void>
constexpr auto json_codec(std::type_identity<BackupJobDetail>) {
  return detail::backup_job_detail_fields<BackupJobDetail>("BackupJobDetail");
}

struct ListBackupJobsResponse {
  std::vector<BackupJobSummary> jobs;
  // Not the same as jobs.size(), since jobs holds one page: this is the figure for working out the
  // number of pages. With 45 jobs and a page_size of 20, three pages are needed (20 + 20 + 5).
  std::int64_t total_count = 0;
  bool operator==(const ListBackupJobsResponse&) const = default;
};
VM_JSON_RECORD(ListBackupJobsResponse, field("jobs", &Self::jobs), field("total_count", &Self::total_count))

struct GetBackupJobDetailResponse {
  BackupJobDetail job;
  bool operator==(const GetBackupJobDetailResponse&) const = default;
};
VM_JSON_RECORD(GetBackupJobDetailResponse, field("job", &Self::job))

struct CreateBackupJobResponse {
  Uuid id;
  bool operator==(const CreateBackupJobResponse&) const = default;
};
VM_JSON_RECORD(CreateBackupJobResponse, field("id", &Self::id))

struct CreateBackupJobFileResponse {
  Uuid id;
  bool operator==(const CreateBackupJobFileResponse&) const = default;
};
VM_JSON_RECORD(CreateBackupJobFileResponse, field("id", &Self::id))

struct GetLatestBackupJobResponse {
  // Having no job is a valid answer, written as {"job":null}, so test the optional before reading
  // the summary.
  std::optional<BackupJobSummary> job;
  bool operator==(const GetLatestBackupJobResponse&) const = default;
};
VM_JSON_RECORD(GetLatestBackupJobResponse, field("job", &Self::job))

struct AbandonStaleJobsResponse {
  std::uint32_t count = 0;
  bool operator==(const AbandonStaleJobsResponse&) const = default;
};
VM_JSON_RECORD(AbandonStaleJobsResponse, field("count", &Self::count))

struct ResumableBackupJob {
  BackupJobSummary job;
  // Lets a resumed run recognise finished files by comparing blind indexes, without decrypting a
  // name. The defaulted comparison respects order: the same indexes in another order make two
  // records unequal.
  std::vector<ByteString> completed_blind_indexes;
  bool operator==(const ResumableBackupJob&) const = default;
};
VM_JSON_RECORD(ResumableBackupJob, field("job", &Self::job),
               field("completed_blind_indexes", &Self::completed_blind_indexes))

struct GetResumableBackupJobResponse {
  std::optional<ResumableBackupJob> job;
  bool operator==(const GetResumableBackupJobResponse&) const = default;
};
VM_JSON_RECORD(GetResumableBackupJobResponse, field("job", &Self::job))

// ---- decrypted views for the window

// A name that is not UTF-8 (an entry the scan skipped) travels as its bytes beside the text,
// where each ill-formed part reads U+FFFD: the page draws the bytes, so that two such names
// never look alike.
struct DecryptedBackupJobFileSummary {
  Uuid id;
  // For an ill-formed name this text is fit for display only, because the replacement by U+FFFD
  // cannot be undone to find the file again.
  std::string file_path;
  std::int64_t original_size = 0;
  std::int64_t uploaded_size = 0;
  std::int64_t deduplicated_size = 0;
  std::int32_t total_chunks = 0;
  std::int32_t deduplicated_chunks = 0;
  std::string status;
  std::optional<std::string> error_message;
  // Unset, and so null in JSON, for a name that is valid UTF-8. The bytes 61 FF and 61 FE
  // (hexadecimal) both read as "a" followed by U+FFFD in file_path, but travel here as [97,255]
  // and [97,254], which keeps them apart.
  std::optional<ByteString> file_path_bytes;
  bool operator==(const DecryptedBackupJobFileSummary&) const = default;
};
VM_JSON_RECORD(DecryptedBackupJobFileSummary, field("id", &Self::id), field("file_path", &Self::file_path),
               field("original_size", &Self::original_size), field("uploaded_size", &Self::uploaded_size),
               field("deduplicated_size", &Self::deduplicated_size), field("total_chunks", &Self::total_chunks),
               field("deduplicated_chunks", &Self::deduplicated_chunks), field("status", &Self::status),
               field("error_message", &Self::error_message), field("file_path_bytes", &Self::file_path_bytes))

struct DecryptedBackupJobDetail : BackupJobDetailOf<DecryptedBackupJobFileSummary> {};
// The field list is that of BackupJobDetail; the record name and the element type of files differ.
// Through that type each file has a file_path instead of its three byte strings, so JSON of one
// form does not decode as the other once it holds a file.
template <class = void>
constexpr auto json_codec(std::type_identity<DecryptedBackupJobDetail>) {
  return detail::backup_job_detail_fields<DecryptedBackupJobDetail>("DecryptedBackupJobDetail");
}

struct DecryptedBackupJobDetailResponse {
  DecryptedBackupJobDetail job;
  bool operator==(const DecryptedBackupJobDetailResponse&) const = default;
};
VM_JSON_RECORD(DecryptedBackupJobDetailResponse, field("job", &Self::job))

// Compiled once, in backup_job.cpp.
#define VM_API_BACKUP_JOB_CODECS                                                                                     \
  ListBackupJobsRequest, CreateBackupJobRequest, CreateBackupJobFileRequest, CompleteBackupJobFileRequest,           \
      CompleteBackupJobRequest, CleanupLogFile, CleanupLogRequest, GetBackupJobDetailRequest,                        \
      GetResumableBackupJobRequest, BackupJobSummary, BackupJobFileSummary, BackupJobDetail, ListBackupJobsResponse, \
      GetBackupJobDetailResponse, CreateBackupJobResponse, CreateBackupJobFileResponse, GetLatestBackupJobResponse,  \
      AbandonStaleJobsResponse, ResumableBackupJob, GetResumableBackupJobResponse, DecryptedBackupJobFileSummary,    \
      DecryptedBackupJobDetail, DecryptedBackupJobDetailResponse
VM_JSON_COMPILED(VM_API_BACKUP_JOB_CODECS)

}  // namespace vm::api
