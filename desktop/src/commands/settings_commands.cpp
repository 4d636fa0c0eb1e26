#include "commands/settings_commands.h"

namespace vm::desktop {

void register_settings_commands(CommandTable&) {}

}  // namespace vm::desktop
