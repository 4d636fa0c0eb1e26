#pragma once
// The SFTP storage commands: the connection test, which reports the server's fingerprint
// (and, once it is confirmed, signs in and writes), and the save, which needs that
// fingerprint confirmed.
#include "commands/command_table.h"

namespace vm::desktop {

void register_sftp_storage_commands(CommandTable& table);

}  // namespace vm::desktop
