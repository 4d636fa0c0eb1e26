#pragma once
// The folder scan: brings the local index in step with one backup configuration's source
// folder. New files are inserted and files whose size or modification time changed are
// refreshed (both with a freshly encrypted path and no longer marked backed up, which makes
// them the next backup's candidates); rows of files that are gone or now excluded are
// removed. Walks on the calling thread, one file after another; the files' rows are looked
// up, and the new and changed ones written, a batch at a time on threads beside it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/sqlite_local_index.h"
#include "api_types/backup_config.h"
#include "api_types/uuid.h"
#include "base/bytes.h"
#include "base/result.h"

namespace vm {

// A path encrypted for its index row: ciphertext and nonce under the metadata key, blind
// index under the index key.
struct EncryptedPath {
  Bytes ciphertext;
  Bytes nonce;
  Bytes blind_index;
};
// Encrypts one path afresh (a new nonce on every call).
using PathEncryptor = std::function<StorageResult<EncryptedPath>(std::string_view path)>;

// New and changed rows written in one commit.
inline constexpr std::size_t kScanRowBatch = 8192;

struct ScanSettings {
  // The configuration's exclusions as one ordered pattern list (exclusion_matcher.h).
  std::vector<std::string> exclusion_patterns;
  // Follow symbolic links: a link to a folder is entered and every entry reports its
  // target's type, size and time under the link's own path. The root is always followed.
  bool follow_links = true;
};

// How the backup of a configuration with these exclusions scans its folder. The exclusion
// preview walks with the same settings, so that what it counts is what the backup takes.
ScanSettings scan_settings_for(const api::BackupExclusionConfig& exclusions);

struct ScanError {
  // As the platform gave it, so not always UTF-8; "unknown" when the failure names none.
  std::string path;
  std::string message;

  bool operator==(const ScanError&) const = default;
};

struct ScanSummary {
  std::vector<ScanError> errors;  // in the order met
  std::uint64_t new_files = 0;
  std::uint64_t modified = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t removed = 0;
  std::uint64_t excluded_files = 0;
  std::uint64_t excluded_dirs = 0;
  // Every row of the configuration is a file the walk found unchanged, already backed up:
  // no row is a backup candidate.
  bool all_backed_up = false;
};

// Walks `source_directory` into the index rows of `backup_config_id`. Index paths are the
// source folder followed by "/" and the names below it; exclusions are tested on the path
// relative to the folder. Excluded folders are not entered.
//
// What cannot be read is listed in `errors` and does not fail the scan; it also removes no
// rows it cannot vouch for: nothing is removed when the source folder itself cannot be read,
// rows below a folder that could not be listed are kept, and an entry whose metadata could
// not be read keeps its row. A name that is not valid UTF-8 is listed and skipped.
//
// Fails (before anything is walked) when the exclusions do not compile, and stops with the
// error when an index operation or the encryption fails; rows written until then stay.
StorageResult<ScanSummary> sync_filesystem_to_index(const SqliteLocalIndex& index, const Uuid& backup_config_id,
                                                    std::string_view source_directory, const ScanSettings& settings,
                                                    const PathEncryptor& encrypt_path);

// Whether `path` (an index path) resolves, links followed, to a place inside the resolved
// source folder. Files reached through a link that leads out of the folder answer false, as
// does anything that cannot be resolved; deleting local files must ask this first.
bool resolves_inside_source(std::string_view source_directory, std::string_view path);

}  // namespace vm
