/*
 * Passes one table through the register function of each command group in turn; a group without a
 * call here would get none of its commands from this function.
 */
#include "commands/job_commands.h"

#include "commands/backup_config_commands.h"
#include "commands/backup_job_commands.h"
#include "commands/file_commands.h"
#include "commands/folder_commands.h"
#include "commands/open_restored_file.h"
#include "commands/restore_commands.h"

namespace vm::desktop {

void register_job_commands(CommandTable& table) {
  register_backup_config_commands(table);
  register_backup_job_commands(table);
  register_restore_commands(table);
  register_file_commands(table);
  register_folder_commands(table);
  register_open_restored_file(table);
}

}  // namespace vm::desktop
