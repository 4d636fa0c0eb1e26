/*
 * Builds the complete command table by passing one empty table through the registration function
 * of each command group. The groups depend on each other only through their names, which must be
 * unique across all of them: a second use of a name throws std::logic_error while the table is
 * being built, not when the command is called.
 */
#include "commands/commands.h"

#include "commands/account_commands.h"
#include "commands/backup_config_commands.h"
#include "commands/backup_config_create.h"
#include "commands/backup_job_commands.h"
#include "commands/biometric_commands.h"
#include "commands/device_commands.h"
#include "commands/drive_storage_commands.h"
#include "commands/encryption_commands.h"
#include "commands/file_commands.h"
#include "commands/folder_commands.h"
#include "commands/maintenance_commands.h"
#include "commands/open_restored_file.h"
#include "commands/restore_commands.h"
#include "commands/session_commands.h"
#include "commands/settings_commands.h"
#include "commands/sftp_storage_commands.h"
#include "commands/storage_commands.h"
#include "commands/update_commands.h"

namespace vm::desktop {

// Every group is listed here and nowhere else: a group never registers another.
CommandTable build_command_table() {
  // The order of the calls does not affect lookups or the listed names, because the table keeps
  // its entries sorted by name. A new group needs its header included above and its call added
  // here, or its commands cannot be found.
  CommandTable table;
  register_account_commands(table);
  register_session_commands(table);
  register_encryption_commands(table);
  register_biometric_commands(table);
  register_device_commands(table);
  register_storage_commands(table);
  register_sftp_storage_commands(table);
  register_drive_storage_commands(table);
  register_backup_config_create_command(table);
  register_backup_config_commands(table);
  register_backup_job_commands(table);
  register_restore_commands(table);
  register_file_commands(table);
  register_folder_commands(table);
  register_open_restored_file(table);
  register_settings_commands(table);
  register_maintenance_commands(table);
  register_update_commands(table);
  return table;
}

}  // namespace vm::desktop
