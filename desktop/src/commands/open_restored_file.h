#pragma once
// Opening a file a restore wrote, wherever it wrote it: a path of this computer opens with
// its default program; a file in a storage opens from a local-folder storage directly, and
// from Google Drive or OneDrive as the provider's own page in the browser. S3 and SFTP have
// no such page and are refused. Nothing changes at the service; on Google Drive the restored
// folders are created when missing, as a restore there creates them.
#include <optional>
#include <string>

#include "commands/command_table.h"

namespace vm::desktop {

// Only "configured_storage", byte for byte, takes the storage road; it needs the storage's
// id (checked before the key) and the unlocked key. A key into a local-folder storage must
// stay inside its folder (no absolute path, "..", or empty segment) before it is joined.
// On the local road the path must name a regular file below the folder the destination type
// stands for ("download_folder": the user's download folder; "custom_path": the job's
// `destination_prefix`; "original_path": anywhere; a relative path is taken below that folder
// except for "original_path"), reached without a link below that folder;
// anything else is refused with "Cannot open restored file: {why}".
CommandResult<void> open_restored_file(const App& app, std::string destination_type,
                                       std::optional<Uuid> destination_storage_id, std::string destination_path,
                                       std::optional<std::string> destination_prefix);

void register_open_restored_file(CommandTable& table);

}  // namespace vm::desktop
