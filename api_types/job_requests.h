#pragma once
// The window's requests that start a backup or a restore (read from the commands' "request"
// argument). They never travel to the service: the jobs turn them into service records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_types/date_time.h"
#include "api_types/json/json.h"
#include "api_types/restore.h"
#include "api_types/restore_job.h"
#include "api_types/uuid.h"

namespace vm::api {

struct StartBackupRequest {
  Uuid config_id;
  bool operator==(const StartBackupRequest&) const = default;
};
VM_JSON_RECORD(StartBackupRequest, field("config_id", &Self::config_id))

// One version to restore: its id, the file's full path on the computer it was backed up
// from, the version's size and number, and the file's modification time as recorded when the
// page knows it for this version (the restored file gets it back).
struct RestoreFileSelectionDto {
  Uuid version_id;
  std::string file_path;
  std::int64_t size = 0;
  std::uint32_t version = 0;
  std::optional<DateTime> file_updated_at;
  bool operator==(const RestoreFileSelectionDto&) const = default;
};
VM_JSON_RECORD(RestoreFileSelectionDto, field("version_id", &Self::version_id), field("file_path", &Self::file_path),
               field("size", &Self::size), field("version", &Self::version),
               omitted_when_absent("file_updated_at", &Self::file_updated_at))

struct StartRestoreRequest {
  Uuid config_id;
  std::vector<RestoreFileSelectionDto> file_selections;  // in the order the job takes them
  RestoreDestination destination;
  OverwriteBehavior overwrite_behavior = OverwriteBehavior::Overwrite;
  bool operator==(const StartRestoreRequest&) const = default;
};
VM_JSON_RECORD(StartRestoreRequest, field("config_id", &Self::config_id),
               field("file_selections", &Self::file_selections), field("destination", &Self::destination),
               field("overwrite_behavior", &Self::overwrite_behavior))

// Compiled once, in job_requests.cpp.
#define VM_API_JOB_REQUESTS_CODECS StartBackupRequest, RestoreFileSelectionDto, StartRestoreRequest
VM_JSON_COMPILED(VM_API_JOB_REQUESTS_CODECS)

}  // namespace vm::api
