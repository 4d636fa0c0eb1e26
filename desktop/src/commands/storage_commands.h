#pragma once
// The window's commands of storages.
#include "commands/command_table.h"

namespace vm::desktop {

// The start of a local folder's failed write test: "{this}: {folder} ({reason})".
inline constexpr std::string_view kDirectoryNotWritableText = "Directory is not writable";

void register_storage_commands(CommandTable& table);

}  // namespace vm::desktop
