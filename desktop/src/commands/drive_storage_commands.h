#pragma once
// The cloud drive storage commands: Google Drive and OneDrive added by a sign-in in the
// browser, and signed in again (same account only) when their authorisation has lapsed.
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "commands/credentials/onedrive_client_build.h"

namespace vm::desktop {

// The environment variable `name`, read afresh: set and valid UTF-8 (the empty text
// included) as it is, otherwise `fallback`.
std::string setting_or(const char* name, std::string_view fallback);

void register_drive_storage_commands(CommandTable& table);

}  // namespace vm::desktop
