#pragma once
// The files of a configuration that need a new version, chosen from the local index alone
// (no file is opened): every row under the source folder that lacks a backed-up version or
// a synced time. A file the scan found new or changed has lost its synced time, so it gets
// the next version number; a new file gets version 1.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/api/http_remote_file_version_api.h"
#include "adapters/sqlite_local_index.h"
#include "api_types/date_time.h"
#include "api_types/uuid.h"
#include "base/bytes.h"
#include "base/result.h"

namespace vm {

struct BackupCandidate {
  std::string path;  // the full local path, as the index holds it
  Bytes encrypted_name;
  Bytes encrypted_name_nonce;
  Bytes blind_index;
  std::int64_t size = 0;  // as the scan recorded it
  DateTime mtime{};
  std::uint32_t version = 1;  // last backed-up version + 1, or 1
  std::optional<Uuid> remote_file_id;

  bool operator==(const BackupCandidate&) const = default;
};

// The candidates among the configuration's rows whose path begins with `source_directory`
// (exactly as decrypted, nothing appended), in ascending path order; or the index's error.
// Logs "Finding backup candidates from local index" and "Backup candidates found".
// `all_backed_up`: the scan just before found every row of the configuration backed up
// (ScanSummary), so that none is read again to find that none is a candidate.
StorageResult<std::vector<BackupCandidate>> find_backup_candidates(const SqliteLocalIndex& index, const Uuid& config_id,
                                                                   std::string_view source_directory,
                                                                   bool all_backed_up = false);

// After the local index was lost or emptied, its rows start again without versions, and the
// candidates would be numbered from 1 although the service holds versions of those files.
// This asks the service for the configuration's files (each page of its listing, and the
// bin) and numbers every candidate whose version is not above the highest version the
// service holds of its file (by the name's blind index) just above it. The service's error,
// converted; the candidates are then left as they were.
StorageResult<void> number_after_the_services_versions(std::vector<BackupCandidate>& candidates,
                                                       const HttpRemoteFileVersionApi& versions, const Uuid& config_id);

}  // namespace vm
