#pragma once
// The window's commands of backed-up files: a page of a configuration's catalogue and its
// bin, each file's path decrypted on this computer (a page is whole or not at all), and the
// moves into and out of the bin, which the service carries out and which need no key.
#include <cstdint>
#include <optional>

#include "api_types/remote_file_version.h"
#include "commands/command_table.h"

namespace vm::desktop {

inline constexpr std::int64_t kDefaultFilePageSize = 50;

// `cursor` is the previous page's next_cursor; `limit` is sent as given (default 50).
CommandResult<api::ListBackedUpFilesResponse> list_backed_up_files(const App& app, Uuid backup_config_id,
                                                                   std::optional<api::ByteString> cursor,
                                                                   std::optional<std::int64_t> limit);
CommandResult<api::ListBinVersionsResponse> list_bin_versions(const App& app, Uuid backup_config_id);
CommandResult<void> move_version_to_bin(const App& app, Uuid version_id);
CommandResult<void> restore_version_from_bin(const App& app, Uuid version_id);
// Every version of the file whose name has this blind index, in that configuration.
CommandResult<void> move_all_versions_to_bin(const App& app, Uuid backup_config_id, api::ByteString name_blind_index);

void register_file_commands(CommandTable& table);

}  // namespace vm::desktop
