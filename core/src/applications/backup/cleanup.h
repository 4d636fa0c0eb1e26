#pragma once
// The local clean-up at the end of a backup job of a configuration that asks for it
// (DaysAfterLastBackup n): local files whose last backup lies more than n × 86,400 s in
// the past are deleted, and the service receives an encrypted record of them, attached to
// the job. The local index is not changed; the next scan drops the rows of deleted files.
//
// A file is deleted only when it still is what was backed up: a regular file with the
// row's size and modification time (a changed file is kept), reached by a path whose real
// location lies under the source folder (a link out of the folder is never followed to a
// deletion). Nothing here fails the job: every failure is logged and absorbed.
#include <cstdint>
#include <string_view>

#include "adapters/api/http_backup_job_api.h"
#include "adapters/sqlite_local_index.h"
#include "api_types/backup_config.h"
#include "domain/dek.h"

namespace vm {

struct CleanupResult {
  // Files deleted and recorded for the service (whether or not the record arrived).
  std::uint64_t files_deleted = 0;
  // Their sizes, plus those of files found already gone and of deleted files whose path
  // could not be encrypted for the record.
  std::uint64_t bytes_freed = 0;
  bool operator==(const CleanupResult&) const = default;
};

CleanupResult cleanup_backed_up_files(const Uuid& config_id, const Uuid& job_id, const api::CleanupType& cleanup_type,
                                      const SqliteLocalIndex& index, const HttpBackupJobApi& jobs,
                                      const DerivedKeys& derived_keys, std::string_view source_directory);

}  // namespace vm
