#pragma once
// The window's commands of backup configurations: the two lists (decrypted), the three edits
// of plain fields, the exclusions (stored encrypted) and the preview of what exclusions
// leave out. Creating a configuration is a storage command (it shares its path with the
// storage set-up).
#include <string>
#include <vector>

#include "api_types/backup_config.h"
#include "api_types/exclusion_preview.h"
#include "commands/command_table.h"

namespace vm::desktop {

CommandResult<std::vector<api::DecryptedBackupConfigWithRemoteStorage>> list_backup_configs(
    const App& app, std::string physical_device_id);
CommandResult<std::vector<api::DecryptedBackupConfigWithRemoteStorage>> list_all_backup_configs(const App& app);
CommandResult<api::RenameBackupConfigResponse> rename_backup_config(const App& app,
                                                                    api::RenameBackupConfigRequest request);
CommandResult<api::ToggleBackupConfigResponse> toggle_backup_config(const App& app,
                                                                    api::ToggleBackupConfigRequest request);
CommandResult<api::UpdateCleanupTypeResponse> update_cleanup_type(const App& app,
                                                                  api::UpdateCleanupTypeRequest request);
// The rules are stored as given: a glob that does not compile fails only where a matcher is
// built (the preview, a backup's scan).
CommandResult<api::UpdateExclusionConfigResponse> update_backup_exclusions(const App& app, Uuid id,
                                                                           api::BackupExclusionConfig exclusion_config);
// Walks the folder the backup would scan ("~" expanded as at creation); reads no state.
CommandResult<api::PreviewBackupExclusionsResponse> preview_backup_exclusions(
    const App& app, api::PreviewBackupExclusionsRequest request);

void register_backup_config_commands(CommandTable& table);

}  // namespace vm::desktop
