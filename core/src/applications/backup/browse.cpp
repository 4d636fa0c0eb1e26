/*
 * Fetches one page of a configuration's backed-up files, or its bin, and fills in each file's
 * readable path before handing the response on. Both listings keep the same order: ask the
 * service, turn an API error into a storage error, decrypt the names in place, log, and move the
 * response out. The log entries carry the configuration's id and counts, and for a page whether
 * more follows, but no path.
 */
#include "applications/backup/browse.h"

#include <string>

#include "domain/encrypted_name.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kBrowseLog = "vaultmere_core::applications::backup::browse";

}  // namespace

StorageResult<void> decrypt_backed_up_file_names(std::vector<api::BackedUpFile>& files, const SecretKey& metadata_key) {
  // The names are collected aside first: if the third of five fails to decrypt, the function
  // returns with all five entries untouched.
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& file : files) {
    auto path = decrypt_to_string(file.encrypted_name, file.name_nonce, metadata_key);
    if (!path) return std::unexpected(std::move(path.error()));
    paths.push_back(std::move(*path));
  }
  // paths[i] belongs to files[i] because the loop above adds exactly one path per file, in order.
  for (std::size_t i = 0; i < files.size(); ++i) files[i].path = std::move(paths[i]);
  return {};
}

StorageResult<api::ListBackedUpFilesResponse> list_backed_up_files_core(const CoreServices& services,
                                                                        const Uuid& backup_config_id,
                                                                        std::optional<api::ByteString> cursor,
                                                                        std::int64_t limit,
                                                                        const SecretKey& metadata_key) {
  auto page = services.remote_file_version_api.list_backed_up_files(
      {.backup_config_id = backup_config_id, .cursor = std::move(cursor), .limit = limit});
  if (!page) return std::unexpected(storage_error_from_api(page.error()));
  // Only page->files is changed here; the rest of the response goes on as the service sent it.
  if (auto named = decrypt_backed_up_file_names(page->files, metadata_key); !named)
    return std::unexpected(std::move(named.error()));
  log::debug(kBrowseLog, "Listed backed up files (page)",
             {{"config_id", backup_config_id.to_string()},
              {"files", std::to_string(page->files.size())},
              {"has_more", page->has_more ? "true" : "false"}});
  return std::move(*page);
}

StorageResult<api::ListBinVersionsResponse> list_bin_versions_core(const CoreServices& services,
                                                                   const Uuid& backup_config_id,
                                                                   const SecretKey& metadata_key) {
  auto bin = services.remote_file_version_api.list_bin(backup_config_id);
  if (!bin) return std::unexpected(storage_error_from_api(bin.error()));
  if (auto named = decrypt_backed_up_file_names(bin->files, metadata_key); !named)
    return std::unexpected(std::move(named.error()));
  log::debug(kBrowseLog, "Listed bin versions",
             {{"config_id", backup_config_id.to_string()}, {"files", std::to_string(bin->files.size())}});
  return std::move(*bin);
}

}  // namespace vm
