#pragma once
// The window's commands of account, encryption, devices, policies and biometric unlock.
#include "commands/command_table.h"

namespace vm::desktop {

void register_account_commands(CommandTable& table);

}  // namespace vm::desktop
