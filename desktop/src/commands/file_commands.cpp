/*
 * Lists backed-up files and carries out moves into and out of the bin. The two listings take the
 * derived keys first, because the metadata key is needed to decrypt the paths, and so fail while
 * the app is locked. The moves go straight to the service's file-version API.
 */
#include "commands/file_commands.h"

#include "applications/backup/browse.h"
#include "commands/plumbing/key_guards.h"

namespace vm::desktop {

CommandResult<api::ListBackedUpFilesResponse> list_backed_up_files(const App& app, Uuid backup_config_id,
                                                                   std::optional<api::ByteString> cursor,
                                                                   std::optional<std::int64_t> limit) {
  // Taken before the service is asked, so a locked app costs no request.
  auto keys = require_derived_keys(app, kKeysLockedBareText);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // An absent limit becomes 50 here, and a given 200 stays 200. An absent cursor is passed on as
  // absent, since the first page has no earlier one to continue from.
  auto page = list_backed_up_files_core(*app.state.services, backup_config_id, std::move(cursor),
                                        limit.value_or(kDefaultFilePageSize), keys->metadata_key);
  if (!page) return std::unexpected(command_error_from_core(page.error()));
  return std::move(*page);
}

// Takes neither cursor nor limit: whatever the core returns for the configuration is handed over
// in one reply.
CommandResult<api::ListBinVersionsResponse> list_bin_versions(const App& app, Uuid backup_config_id) {
  auto keys = require_derived_keys(app, kKeysLockedBareText);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto bin = list_bin_versions_core(*app.state.services, backup_config_id, keys->metadata_key);
  if (!bin) return std::unexpected(command_error_from_core(bin.error()));
  return std::move(*bin);
}

CommandResult<void> move_version_to_bin(const App& app, Uuid version_id) {
  auto moved = app.state.services->remote_file_version_api.move_to_bin(version_id);
  if (!moved) return std::unexpected(command_error_from_api(moved.error()));
  return {};
}

CommandResult<void> restore_version_from_bin(const App& app, Uuid version_id) {
  auto restored = app.state.services->remote_file_version_api.restore_from_bin(version_id);
  if (!restored) return std::unexpected(command_error_from_api(restored.error()));
  return {};
}

CommandResult<void> move_all_versions_to_bin(const App& app, Uuid backup_config_id, api::ByteString name_blind_index) {
  // The file is named by its blind index, so the request carries no readable path. The
  // configuration id goes with it to keep the move within that configuration.
  auto moved = app.state.services->remote_file_version_api.move_all_to_bin(
      {.backup_config_id = backup_config_id, .name_blind_index = std::move(name_blind_index)});
  if (!moved) return std::unexpected(command_error_from_api(moved.error()));
  return {};
}

void register_file_commands(CommandTable& table) {
  // The args follow the handler's parameter order; cursor and limit are declared optional here as
  // they are there.
  table.add("list_backed_up_files", list_backed_up_files, arg<Uuid>("backup_config_id"),
            arg<std::optional<api::ByteString>>("cursor"), arg<std::optional<std::int64_t>>("limit"));
  table.add("list_bin_versions", list_bin_versions, arg<Uuid>("backup_config_id"));
  table.add("move_version_to_bin", move_version_to_bin, arg<Uuid>("version_id"));
  table.add("restore_version_from_bin", restore_version_from_bin, arg<Uuid>("version_id"));
  table.add("move_all_versions_to_bin", move_all_versions_to_bin, arg<Uuid>("backup_config_id"),
            arg<api::ByteString>("name_blind_index"));
}

}  // namespace vm::desktop
