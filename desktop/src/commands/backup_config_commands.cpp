/*
 * Serves the window's requests about existing backup configurations. Each handler passes the work
 * to an application function and turns its failure into a command error. What a handler needs
 * depends on the data: the lists and the exclusions involve encrypted fields and require the
 * derived keys, the three edits of plain fields go straight to the service, and the preview works
 * on the local disk alone. No handler keeps anything between calls.
 */
#include "commands/backup_config_commands.h"

#include "applications/backup/preview_exclusions.h"
#include "applications/config/configuration_services.h"
#include "commands/backup_config_create.h"
#include "commands/plumbing/key_guards.h"
#include "domain/record_encryption.h"

namespace vm::desktop {

CommandResult<std::vector<api::DecryptedBackupConfigWithRemoteStorage>> list_backup_configs(
    const App& app, std::string physical_device_id) {
  // The keys are checked before the service is asked, so a locked session gets the locked error
  // without a request being made. The guard's error is already a command error and is passed on
  // unmapped.
  auto keys = require_derived_keys(app, kKeysLockedShortText);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto configs = list_backup_configs_core(*app.state.services, std::move(physical_device_id), keys->metadata_key);
  if (!configs) return std::unexpected(command_error_from_core(configs.error()));
  return std::move(*configs);
}

CommandResult<std::vector<api::DecryptedBackupConfigWithRemoteStorage>> list_all_backup_configs(const App& app) {
  // The same guard as for the list of one device: the records come back encrypted whichever
  // devices they belong to, and are decrypted under the metadata key.
  auto keys = require_derived_keys(app, kKeysLockedShortText);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto configs = list_all_backup_configs_core(*app.state.services, keys->metadata_key);
  if (!configs) return std::unexpected(command_error_from_core(configs.error()));
  return std::move(*configs);
}

CommandResult<api::RenameBackupConfigResponse> rename_backup_config(const App& app,
                                                                    api::RenameBackupConfigRequest request) {
  // No key guard here or in the next two edits: the request goes out as the window sent it, with
  // nothing to encrypt, so these edits work while the encryption is locked.
  auto renamed = rename_backup_config_core(*app.state.services, request);
  if (!renamed) return std::unexpected(command_error_from_core(renamed.error()));
  return std::move(*renamed);
}

CommandResult<api::ToggleBackupConfigResponse> toggle_backup_config(const App& app,
                                                                    api::ToggleBackupConfigRequest request) {
  auto toggled = toggle_backup_config_core(*app.state.services, request);
  if (!toggled) return std::unexpected(command_error_from_core(toggled.error()));
  return std::move(*toggled);
}

CommandResult<api::UpdateCleanupTypeResponse> update_cleanup_type(const App& app,
                                                                  api::UpdateCleanupTypeRequest request) {
  auto updated = update_cleanup_type_core(*app.state.services, request);
  if (!updated) return std::unexpected(command_error_from_core(updated.error()));
  return std::move(*updated);
}

CommandResult<api::UpdateExclusionConfigResponse> update_backup_exclusions(
    const App& app, Uuid id, api::BackupExclusionConfig exclusion_config) {
  // The rules leave this computer encrypted, so without the keys there is nothing to send and the
  // stored rules stay unchanged.
  auto keys = require_derived_keys(app, kKeysLockedShortText);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Encryption and sending are separate steps with separate failures. If the first fails, the
  // service is not called and keeps the old rules.
  auto request = encrypt_exclusion_update(id, exclusion_config, *keys);
  if (!request) return std::unexpected(command_error_from_core(request.error()));
  auto updated = update_backup_exclusions_core(*app.state.services, *request);
  if (!updated) return std::unexpected(command_error_from_core(updated.error()));
  // The application function returns the bare value, which is wrapped here into the reply the
  // window expects.
  return api::UpdateExclusionConfigResponse{*updated};
}

CommandResult<api::PreviewBackupExclusionsResponse> preview_backup_exclusions(
    const App& app, api::PreviewBackupExclusionsRequest request) {
  // Uses the same expansion as the creation of a configuration, so "~/Photos" previews the folder
  // that a configuration created from the same text would back up. A change to one has to apply to
  // both.
  std::string folder = expand_home_dir(*app.shell.known_folders, request.source_directory);
  // The rules come from the request, not from a stored configuration, so rules can be tried before
  // they are saved and no keys are needed. A glob that does not compile comes back as an error
  // here.
  auto preview = preview_backup_exclusions_core(folder, request.exclusions, request.sample_limit);
  if (!preview) return std::unexpected(command_error_from_core(preview.error()));
  return std::move(*preview);
}

// The names given to args are part of the contract with the window. update_backup_exclusions
// differs from the rest: it takes two separate arguments, id and exclusion_config, in the order of
// its parameters, where the others take one request or a plain device id.
void register_backup_config_commands(CommandTable& table) {
  table.add("list_backup_configs", list_backup_configs, arg<std::string>("physical_device_id"));
  table.add("list_all_backup_configs", list_all_backup_configs);
  table.add("rename_backup_config", rename_backup_config, arg<api::RenameBackupConfigRequest>("request"));
  table.add("toggle_backup_config", toggle_backup_config, arg<api::ToggleBackupConfigRequest>("request"));
  table.add("update_cleanup_type", update_cleanup_type, arg<api::UpdateCleanupTypeRequest>("request"));
  table.add("update_backup_exclusions", update_backup_exclusions, arg<Uuid>("id"),
            arg<api::BackupExclusionConfig>("exclusion_config"));
  table.add("preview_backup_exclusions", preview_backup_exclusions,
            arg<api::PreviewBackupExclusionsRequest>("request"));
}

}  // namespace vm::desktop
