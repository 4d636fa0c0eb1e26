/*
 * Selects the files to back up and settles their version numbers in two steps. The first turns
 * rows of the local index into candidates, numbered from what the index remembers. The second
 * edits that list in place, raising numbers the service already holds; it must run before the
 * versions are created to have any effect on them.
 */
#include "applications/backup/backup_candidates.h"

#include <algorithm>
#include <map>

#include "adapters/api/api_client_error.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kBackupCandidatesLog = "vaultmere_core::applications::backup::backup_candidates";

// Files a page of the service's listing asks for: the most the service gives.
constexpr std::int64_t kListingPage = 1000;

using Highest = std::map<Bytes, std::uint32_t>;

// Merges one answer of the service into the map, so pages and the bin can be added in any order
// and a file met twice keeps its larger number. A file without versions gets no entry.
void note_versions(const std::vector<api::BackedUpFile>& files, Highest& highest) {
  for (const auto& file : files)
    for (const auto& v : file.versions) {
      // A blind index seen for the first time starts at 0.
      auto& top = highest[file.blind_index];
      top = std::max(top, v.version);
    }
}

}  // namespace

StorageResult<std::vector<BackupCandidate>> find_backup_candidates(const SqliteLocalIndex& index, const Uuid& config_id,
                                                                   std::string_view source_directory,
                                                                   bool all_backed_up) {
  log::debug(kBackupCandidatesLog, "Finding backup candidates from local index",
             {{"source", std::string(source_directory)}});
  // Starts as a successful empty result, so with `all_backed_up` set the index is not queried, and
  // the rest runs over no rows and still logs its count of 0.
  StorageResult<std::vector<IndexedFile>> rows = std::vector<IndexedFile>{};
  if (!all_backed_up) rows = index.list_not_backed_up_with_prefix(config_id, source_directory);
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<BackupCandidate> candidates;
  for (auto& row : *rows) {
    if (row.last_backed_up_version && row.synced_at) continue;
    // A row last backed up at version 3 that has lost its synced time becomes version 4.
    std::uint32_t version =
        row.last_backed_up_version ? static_cast<std::uint32_t>(*row.last_backed_up_version) + 1 : 1;
    candidates.push_back({.path = std::move(row.path),
                          .encrypted_name = std::move(row.encrypted_name),
                          .encrypted_name_nonce = std::move(row.encrypted_name_nonce),
                          .blind_index = std::move(row.blind_index),
                          .size = row.size,
                          .mtime = row.mtime,
                          .version = version,
                          .remote_file_id = row.remote_file_id});
  }
  log::info(kBackupCandidatesLog, "Backup candidates found",
            {{"source", std::string(source_directory)}, {"candidates", std::to_string(candidates.size())}});
  return candidates;
}

StorageResult<void> number_after_the_services_versions(std::vector<BackupCandidate>& candidates,
                                                       const HttpRemoteFileVersionApi& versions,
                                                       const Uuid& config_id) {
  Highest highest;
  api::ListBackedUpFilesRequest request{.backup_config_id = config_id, .cursor = std::nullopt, .limit = kListingPage};
  for (;;) {
    auto page = versions.list_backed_up_files(request);
    // Candidates are touched only after the whole listing and the bin have been read, so an error
    // here or below leaves no list half renumbered.
    if (!page) return std::unexpected(storage_error_from_api(page.error()));
    note_versions(page->files, highest);
    // An empty page ends it too, so that a service that always says there is more cannot
    // keep the backup here.
    if (!page->has_more || !page->next_cursor || page->files.empty()) break;
    // The check above ensures there is a cursor; without one the next request would start again at
    // the first page.
    request.cursor = std::move(page->next_cursor);
  }
  // Versions in the bin count as well, or a candidate could be given a number that one of them
  // already has.
  auto bin = versions.list_bin(config_id);
  if (!bin) return std::unexpected(storage_error_from_api(bin.error()));
  note_versions(bin->files, highest);

  std::size_t renumbered = 0;
  for (auto& c : candidates) {
    auto held = highest.find(c.blind_index);
    // If the service holds up to version 5, a candidate numbered 1 or 5 becomes 6 and one numbered
    // 7 stays. A file the service does not know keeps its number.
    if (held == highest.end() || c.version > held->second) continue;
    c.version = held->second + 1;
    ++renumbered;
  }
  log::info(kBackupCandidatesLog, "Version numbers continue the service's",
            {{"files_at_service", std::to_string(highest.size())}, {"renumbered", std::to_string(renumbered)}});
  return {};
}

}  // namespace vm
