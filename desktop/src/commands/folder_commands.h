#pragma once
// The window's commands of local folders and files: the folder chooser, the user's standard
// folders, and opening or showing a path. None reads the shared state or the service; paths
// go to the opener as they are (it hands them on as one file URI, never through a shell).
#include <optional>
#include <string>

#include "commands/command_table.h"

namespace vm::desktop {

// The chosen folder, or null when the dialog was cancelled. A folder whose name is not
// valid UTF-8 is refused ("Path contains invalid UTF-8"): its text would name another one.
CommandResult<std::optional<std::string>> pick_directory(const App& app);
// "Home", "Desktop", "Documents", "Pictures", "Downloads", compared byte for byte.
CommandResult<std::string> resolve_standard_dir(const App& app, std::string dir);
CommandResult<void> open_file(const App& app, std::string path);
// An existing file shows its folder (selected in that folder's parent); anything else is
// shown itself. The item is resolved first, and the root, having no parent, is refused.
CommandResult<void> open_path_in_explorer(const App& app, std::string path);

void register_folder_commands(CommandTable& table);

}  // namespace vm::desktop
