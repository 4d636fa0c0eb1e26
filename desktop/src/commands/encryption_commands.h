#pragma once
// The window's commands on the data-encryption key: set-up, unlock with the password or the
// recovery key, password changes and recovery keys. The key cell is written only once the
// key and its sub-keys are at hand, so a failure leaves it as it was. Set-ups are serialised
// in the process, and so are recovery-key generations: the key in the cell (and the text
// handed out last) is always the one whose copy the service kept.
#include "commands/command_table.h"

namespace vm::desktop {

void register_encryption_commands(CommandTable& table);

}  // namespace vm::desktop
