#include "commands/commands.h"

#include "commands/account_commands.h"
#include "commands/job_commands.h"
#include "commands/settings_commands.h"
#include "commands/storage_commands.h"

namespace vm::desktop {

CommandTable build_command_table() {
  CommandTable table;
  register_account_commands(table);
  register_storage_commands(table);
  register_job_commands(table);
  register_settings_commands(table);
  return table;
}

}  // namespace vm::desktop
