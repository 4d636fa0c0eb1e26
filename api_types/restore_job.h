/*
 * Covers the life of a restore job on the service and the views shown of it afterwards. A job is
 * created first, since its id goes into the file records; a file record is closed by its own id,
 * and the job is closed last with an overall status. Reading back gives summaries for lists and a
 * detail with the files. That detail exists in two forms, with encrypted names from the service
 * and with decrypted paths for the window, and one template and one field list serve both so their
 * keys can't drift apart.
 */
#pragma once
// Restore jobs and their per-file records ("api/restore_job/..."). "status",
// "overwrite_behavior" and "destination_type" of the job records are free text when read.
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

// Written with these exact texts when a job is created, but held as a plain string in the records
// read back, so comparing the two means comparing with "KeepBoth" and the like. The texts are
// paired with the enumerators by position.
enum class OverwriteBehavior { Overwrite, KeepBoth, SkipIfExists };
VM_JSON_ENUM(OverwriteBehavior, "Overwrite", "KeepBoth", "SkipIfExists")

namespace restore_status {
// These are string views, while the `status` members are std::string. Assignment and comparison
// work directly, but initialising a string from one takes an explicit std::string(kCompleted).
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
// Longer than kCompleted but starting with it, so compare whole texts: a prefix test for
// "completed" would also accept a job with failed files.
inline constexpr std::string_view kCompletedWithErrors = "completed_with_errors";  // jobs only: some files failed
inline constexpr std::string_view kSkipped = "skipped";                            // files only
}  // namespace restore_status

// The "destination_type" texts, and the prefix of a restore into a storage, which is this
// prefix followed by the user's id, without a trailing "/".
namespace restore_destination {
// Spelled in snake case, unlike the tags of RestoreDestination: "original_path" here,
// "OriginalPath" there. The two sets of texts can't be used for each other.
inline constexpr std::string_view kOriginalPath = "original_path";
inline constexpr std::string_view kDownloadFolder = "download_folder";
inline constexpr std::string_view kCustomPath = "custom_path";
inline constexpr std::string_view kConfiguredStorage = "configured_storage";
// Already ends in "/", so the user's id is appended directly; adding another separator would put
// an empty segment into the object keys.
inline constexpr std::string_view kStoragePrefix = "vaultmere-restored/";
}  // namespace restore_destination

// ---- requests

struct ListRestoreJobsRequest {
  // Both values are zero until set, and nothing in the record checks their range, so the caller
  // has to supply a sensible page and size.
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  bool operator==(const ListRestoreJobsRequest&) const = default;
};
VM_JSON_RECORD(ListRestoreJobsRequest, field("page", &Self::page), field("page_size", &Self::page_size))

struct CreateRestoreJobRequest {
  Uuid backup_config_id;
  // Typed on the way out, so a misspelled behaviour can't be sent. It starts as Overwrite, so the
  // choices that spare existing files have to be set explicitly.
  OverwriteBehavior overwrite_behavior = OverwriteBehavior::Overwrite;
  // Expects one of the restore_destination texts; being a plain string, it starts empty and has to
  // be set.
  std::string destination_type;
  // Belongs to a restore into a storage, as does the prefix below. For the local destinations both
  // stay absent and are written as null.
  std::optional<Uuid> destination_storage_id;
  std::optional<std::string> destination_prefix;
  // Set by this side and not by the service, so the start time follows the local clock.
  DateTime started_at;
  bool operator==(const CreateRestoreJobRequest&) const = default;
};
VM_JSON_RECORD(CreateRestoreJobRequest, field("backup_config_id", &Self::backup_config_id),
               field("overwrite_behavior", &Self::overwrite_behavior),
               field("destination_type", &Self::destination_type),
               field("destination_storage_id", &Self::destination_storage_id),
               field("destination_prefix", &Self::destination_prefix), field("started_at", &Self::started_at))

struct CreateRestoreJobFileRequest {
  // The id from CreateRestoreJobResponse, which is why the job has to be created before its files.
  Uuid job_id;
  Uuid remote_file_version_id;
  // Name, nonce and blind index have to come from the same file version: a nonce from another
  // record would make the name impossible to decrypt when the job is shown.
  ByteString encrypted_name;
  ByteString name_nonce;
  ByteString blind_index;
  // Recorded when the file is registered, so the planned size is known even if the file later
  // fails; what was really written is reported as `restored_size`.
  std::int64_t original_size = 0;
  bool operator==(const CreateRestoreJobFileRequest&) const = default;
};
VM_JSON_RECORD(CreateRestoreJobFileRequest, field("job_id", &Self::job_id),
               field("remote_file_version_id", &Self::remote_file_version_id),
               field("encrypted_name", &Self::encrypted_name), field("name_nonce", &Self::name_nonce),
               field("blind_index", &Self::blind_index), field("original_size", &Self::original_size))

struct CompleteRestoreJobFileRequest {
  // The file record's own id, from CreateRestoreJobFileResponse, not the job's and not the file
  // version's.
  Uuid id;
  std::int64_t restored_size = 0;
  std::int32_t total_chunks = 0;
  // Takes kCompleted, kFailed or kSkipped. kCompletedWithErrors is for jobs and doesn't fit here.
  std::string status;
  // Absent when there is no path to report; the key is still written, as null.
  std::optional<std::string> destination_path;
  std::optional<std::string> error_message;
  bool operator==(const CompleteRestoreJobFileRequest&) const = default;
};
VM_JSON_RECORD(CompleteRestoreJobFileRequest, field("id", &Self::id), field("restored_size", &Self::restored_size),
               field("total_chunks", &Self::total_chunks), field("status", &Self::status),
               field("destination_path", &Self::destination_path), field("error_message", &Self::error_message))

struct CompleteRestoreJobRequest {
  Uuid id;
  // Takes kCompleted, kCompletedWithErrors or kFailed. Example: 9 files restored and 1 failed
  // gives kCompletedWithErrors. Send it after the files are closed, when that outcome is known.
  std::string status;
  std::optional<std::string> error_message;
  bool operator==(const CompleteRestoreJobRequest&) const = default;
};
VM_JSON_RECORD(CompleteRestoreJobRequest, field("id", &Self::id), field("status", &Self::status),
               field("error_message", &Self::error_message))

struct GetRestoreJobDetailRequest {
  Uuid id;
  bool operator==(const GetRestoreJobDetailRequest&) const = default;
};
VM_JSON_RECORD(GetRestoreJobDetailRequest, field("id", &Self::id))

// ---- records and replies

struct RestoreJobSummary {
  Uuid id;
  Uuid backup_config_id;
  // A string and not OverwriteBehavior, so a text this side doesn't know still reads instead of
  // failing the whole list. Code that acts on it needs a branch for unknown texts, as it does for
  // `destination_type` and `status`.
  std::string overwrite_behavior;
  std::string destination_type;
  std::optional<Uuid> destination_storage_id;
  std::optional<std::string> destination_prefix;
  std::string status;
  std::int32_t total_files = 0;
  std::int64_t original_bytes = 0;
  std::int64_t restored_bytes = 0;
  DateTime started_at;
  // Absent while the job has no end time, so check it before computing a duration.
  std::optional<DateTime> completed_at;
  bool operator==(const RestoreJobSummary&) const = default;
};
VM_JSON_RECORD(RestoreJobSummary, field("id", &Self::id), field("backup_config_id", &Self::backup_config_id),
               field("overwrite_behavior", &Self::overwrite_behavior),
               field("destination_type", &Self::destination_type),
               field("destination_storage_id", &Self::destination_storage_id),
               field("destination_prefix", &Self::destination_prefix), field("status", &Self::status),
               field("total_files", &Self::total_files), field("original_bytes", &Self::original_bytes),
               field("restored_bytes", &Self::restored_bytes), field("started_at", &Self::started_at),
               field("completed_at", &Self::completed_at))

struct RestoreJobFileSummary {
  // This is the encrypted form; the window's counterpart replaces the three name members with one
  // readable path and keeps the rest.
  Uuid id;
  ByteString encrypted_name;
  ByteString name_nonce;
  ByteString blind_index;
  std::optional<std::string> destination_path;
  std::int64_t original_size = 0;
  std::int64_t restored_size = 0;
  std::int32_t total_chunks = 0;
  // Read against `total_chunks` for progress, for example 3 of 12. `total_chunks` may be 0, so
  // don't divide by it unchecked.
  std::int32_t chunks_completed = 0;
  std::string status;
  std::optional<std::string> error_message;
  bool operator==(const RestoreJobFileSummary&) const = default;
};
VM_JSON_RECORD(RestoreJobFileSummary, field("id", &Self::id), field("encrypted_name", &Self::encrypted_name),
               field("name_nonce", &Self::name_nonce), field("blind_index", &Self::blind_index),
               field("destination_path", &Self::destination_path), field("original_size", &Self::original_size),
               field("restored_size", &Self::restored_size), field("total_chunks", &Self::total_chunks),
               field("chunks_completed", &Self::chunks_completed), field("status", &Self::status),
               field("error_message", &Self::error_message))

// The fields of RestoreJobSummary with three inserted, then the files.
template <class File>
struct RestoreJobDetailOf {
  // A member added here has to be added to restore_job_detail_fields as well, or it will be
  // neither read nor written while == still compares it.
  Uuid id;
  Uuid backup_config_id;
  std::string overwrite_behavior;
  std::string destination_type;
  std::optional<Uuid> destination_storage_id;
  std::optional<std::string> destination_prefix;
  std::string status;
  std::int32_t total_files = 0;
  // The first of the three inserted members, followed by `total_files_failed` and `error_message`.
  // Skipped files may make these two counts add up to less than `total_files`.
  std::int32_t total_files_succeeded = 0;
  std::int32_t total_files_failed = 0;
  std::int64_t original_bytes = 0;
  std::int64_t restored_bytes = 0;
  std::optional<std::string> error_message;
  DateTime started_at;
  std::optional<DateTime> completed_at;
  // The sole member whose type depends on the template parameter; the rest can be copied one for
  // one when a detail is turned into its decrypted form.
  std::vector<File> files;
  bool operator==(const RestoreJobDetailOf&) const = default;
};

namespace detail {
// Builds the field list for a type derived from RestoreJobDetailOf. The record macro isn't used
// because it would need the list written out once for each derived type.
template <class T>
constexpr auto restore_job_detail_fields(std::string_view name) {
  using namespace ::vm::json::decl;
  // T is given explicitly because the arguments don't reveal it: for an inherited member, &T::id
  // has the type of a pointer into the base class. The order here is the order of the keys, so
  // keep it equal to the struct's.
  return record<T>(name, field("id", &T::id), field("backup_config_id", &T::backup_config_id),
                   field("overwrite_behavior", &T::overwrite_behavior), field("destination_type", &T::destination_type),
                   field("destination_storage_id", &T::destination_storage_id),
                   field("destination_prefix", &T::destination_prefix), field("status", &T::status),
                   field("total_files", &T::total_files), field("total_files_succeeded", &T::total_files_succeeded),
                   field("total_files_failed", &T::total_files_failed), field("original_bytes", &T::original_bytes),
                   field("restored_bytes", &T::restored_bytes), field("error_message", &T::error_message),
                   field("started_at", &T::started_at), field("completed_at", &T::completed_at),
                   field("files", &T::files));
}
}  // namespace detail

// A type of its own and not an alias, so that it can have its own codec and name. It adds no
// members and compares through the inherited ==. In brace initialisation, the base counts as the
// first element.
struct RestoreJobDetail : RestoreJobDetailOf<RestoreJobFileSummary> {};
// The parameter is a tag: its type picks the overload and its value isn't read. A call with this
// tag finds the function through its argument, because RestoreJobDetail lives in this namespace.
// As a template, its body is instantiated when the codec is first needed.
template <class = void>
constexpr auto json_codec(std::type_identity<RestoreJobDetail>) {
  // The name is passed as text because the shared function can't derive it from T; keep it the
  // same as the type.
  return detail::restore_job_detail_fields<RestoreJobDetail>("RestoreJobDetail");
}

struct CreateRestoreJobResponse {
  // Used twice: as `job_id` when registering files and as `id` when completing the job.
  Uuid id;
  bool operator==(const CreateRestoreJobResponse&) const = default;
};
VM_JSON_RECORD(CreateRestoreJobResponse, field("id", &Self::id))

struct CreateRestoreJobFileResponse {
  Uuid id;
  bool operator==(const CreateRestoreJobFileResponse&) const = default;
};
VM_JSON_RECORD(CreateRestoreJobFileResponse, field("id", &Self::id))

struct ListRestoreJobsResponse {
  std::vector<RestoreJobSummary> jobs;
  // A count kept apart from `jobs`, which holds one page. With 45 jobs and pages of 20, the last
  // page has 5 entries and this stays 45.
  std::int64_t total_count = 0;
  bool operator==(const ListRestoreJobsResponse&) const = default;
};
VM_JSON_RECORD(ListRestoreJobsResponse, field("jobs", &Self::jobs), field("total_count", &Self::total_count))

struct GetLatestRestoreJobResponse {
  // Absent when there has been no restore yet, which is an ordinary answer, so test it before use.
  std::optional<RestoreJobSummary> job;
  bool operator==(const GetLatestRestoreJobResponse&) const = default;
};
VM_JSON_RECORD(GetLatestRestoreJobResponse, field("job", &Self::job))

struct GetRestoreJobDetailResponse {
  RestoreJobDetail job;
  bool operator==(const GetRestoreJobDetailResponse&) const = default;
};
VM_JSON_RECORD(GetRestoreJobDetailResponse, field("job", &Self::job))

// ---- decrypted views for the window

struct DecryptedRestoreJobFileSummary {
  Uuid id;
  // Filled by decrypting `encrypted_name` with `name_nonce` of the service's record. It is
  // plaintext, so this view is for the window and not for sending back.
  std::string file_path;
  // Copied over as it stands, since the service's record already holds it unencrypted.
  std::optional<std::string> destination_path;
  std::int64_t original_size = 0;
  std::int64_t restored_size = 0;
  std::int32_t total_chunks = 0;
  std::int32_t chunks_completed = 0;
  std::string status;
  std::optional<std::string> error_message;
  bool operator==(const DecryptedRestoreJobFileSummary&) const = default;
};
VM_JSON_RECORD(DecryptedRestoreJobFileSummary, field("id", &Self::id), field("file_path", &Self::file_path),
               field("destination_path", &Self::destination_path), field("original_size", &Self::original_size),
               field("restored_size", &Self::restored_size), field("total_chunks", &Self::total_chunks),
               field("chunks_completed", &Self::chunks_completed), field("status", &Self::status),
               field("error_message", &Self::error_message))

struct DecryptedRestoreJobDetail : RestoreJobDetailOf<DecryptedRestoreJobFileSummary> {};
// The second overload of the same pattern, told apart by its tag type. Both go through one field
// list, so the window sees the same keys as the service's detail, except within the entries of
// "files".
template <class = void>
constexpr auto json_codec(std::type_identity<DecryptedRestoreJobDetail>) {
  return detail::restore_job_detail_fields<DecryptedRestoreJobDetail>("DecryptedRestoreJobDetail");
}

struct DecryptedRestoreJobDetailResponse {
  // Has the same "job" wrapper as GetRestoreJobDetailResponse, so the outer shape stays the same
  // after decryption.
  DecryptedRestoreJobDetail job;
  bool operator==(const DecryptedRestoreJobDetailResponse&) const = default;
};
VM_JSON_RECORD(DecryptedRestoreJobDetailResponse, field("job", &Self::job))

// Compiled once, in restore_job.cpp.
#define VM_API_RESTORE_JOB_CODECS                                                                              \
  OverwriteBehavior, ListRestoreJobsRequest, CreateRestoreJobRequest, CreateRestoreJobFileRequest,             \
      CompleteRestoreJobFileRequest, CompleteRestoreJobRequest, GetRestoreJobDetailRequest, RestoreJobSummary, \
      RestoreJobFileSummary, RestoreJobDetail, CreateRestoreJobResponse, CreateRestoreJobFileResponse,         \
      ListRestoreJobsResponse, GetLatestRestoreJobResponse, GetRestoreJobDetailResponse,                       \
      DecryptedRestoreJobFileSummary, DecryptedRestoreJobDetail, DecryptedRestoreJobDetailResponse
VM_JSON_COMPILED(VM_API_RESTORE_JOB_CODECS)

}  // namespace vm::api
