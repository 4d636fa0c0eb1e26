#include "commands/job_commands.h"

namespace vm::desktop {

void register_job_commands(CommandTable&) {}

}  // namespace vm::desktop
