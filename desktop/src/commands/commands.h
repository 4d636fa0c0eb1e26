#pragma once
// The window's whole command table: every group adds its own commands.
#include "commands/command_table.h"

namespace vm::desktop {

CommandTable build_command_table();

}  // namespace vm::desktop
