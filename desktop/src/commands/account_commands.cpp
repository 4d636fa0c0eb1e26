#include "commands/account_commands.h"

namespace vm::desktop {

void register_account_commands(CommandTable&) {}

}  // namespace vm::desktop
