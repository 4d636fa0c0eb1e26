#pragma once
// The window's commands of scheduler, maintenance, application settings and the tray.
#include "commands/command_table.h"

namespace vm::desktop {

void register_settings_commands(CommandTable& table);

}  // namespace vm::desktop
