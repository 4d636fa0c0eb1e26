#include "applications/backup/backup_candidates.h"

#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kBackupCandidatesLog = "vaultmere_core::applications::backup::backup_candidates";

}  // namespace

StorageResult<std::vector<BackupCandidate>> find_backup_candidates(const SqliteLocalIndex& index, const Uuid& config_id,
                                                                   std::string_view source_directory,
                                                                   bool all_backed_up) {
  log::debug(kBackupCandidatesLog, "Finding backup candidates from local index",
             {{"source", std::string(source_directory)}});
  StorageResult<std::vector<IndexedFile>> rows = std::vector<IndexedFile>{};
  if (!all_backed_up) rows = index.list_not_backed_up_with_prefix(config_id, source_directory);
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<BackupCandidate> candidates;
  for (auto& row : *rows) {
    if (row.last_backed_up_version && row.synced_at) continue;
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

}  // namespace vm
