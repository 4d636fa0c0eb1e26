#pragma once
// Updates: whether the release manifest offers a newer version, and installing it. Every
// failure is internal with the updater's text. An install checks again for itself, and once
// the program file is replaced it starts the new program and ends this one with 0 (the
// window gets no reply).
#include <optional>

#include "api_types/updates.h"
#include "commands/command_table.h"

namespace vm::desktop {

void register_update_commands(CommandTable& table);

CommandResult<std::optional<api::UpdateInfo>> check_for_updates(const App& app);
CommandResult<void> install_update(const App& app);

}  // namespace vm::desktop
