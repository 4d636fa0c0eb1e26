#pragma once
// The window's commands of storages.
#include "commands/command_table.h"

namespace vm::desktop {

void register_storage_commands(CommandTable& table);

}  // namespace vm::desktop
