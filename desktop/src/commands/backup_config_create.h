#pragma once
// Creating a backup configuration: the source folder (a leading "~" expanded) and the
// exclusions encrypted under the metadata key, the folder's blind index under the index
// key, sent as "api/backup_config/create". The command create_backup_config and the storage
// set-up that creates a first configuration share this one road.
#include <string>
#include <string_view>

#include "adapters/api/core_services.h"
#include "api_types/backup_config.h"
#include "api_types/storage_commands.h"
#include "commands/command_table.h"
#include "domain/dek.h"
#include "shell/known_folders.h"

namespace vm::desktop {

// "~" alone, or "~/" or "~\" at the start: the home folder followed by the rest after the
// "~" (the separator as typed). Anything else, or no known home: unchanged.
std::string expand_home_dir(const KnownFolders& folders, std::string_view source_directory);

// The new configuration's id. Checks nothing of the folder, storage or device; a failure of
// the encryption or the service is command_error_from_core of it.
CommandResult<Uuid> create_backup_config_with(const CoreServices& services, const DerivedKeys& keys,
                                              const KnownFolders& folders, api::CreateBackupConfigUiRequest request);

// The command: the derived keys guarded with "Encryption not unlocked.", then the road above.
CommandResult<api::CreateBackupConfigResponse> create_backup_config(const App& app,
                                                                    api::CreateBackupConfigUiRequest request);

void register_backup_config_create_command(CommandTable& table);

}  // namespace vm::desktop
