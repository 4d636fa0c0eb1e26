#pragma once
// The window's commands of backup configurations, jobs, restores and files.
#include "commands/command_table.h"

namespace vm::desktop {

void register_job_commands(CommandTable& table);

}  // namespace vm::desktop
