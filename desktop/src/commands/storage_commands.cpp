#include "commands/storage_commands.h"

namespace vm::desktop {

void register_storage_commands(CommandTable&) {}

}  // namespace vm::desktop
