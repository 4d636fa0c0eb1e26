#pragma once
// The one-time set-up before the window's first call: the data directory, the local index
// in it, the service clients, the shared state and the tray icon.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "models/app.h"

namespace vm::desktop {

// VAULTMERE_DATA_DIR when set and UTF-8, unchanged ("" is the current directory); else
// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with "vaultmere"; "./vaultmere"
// when there is no home.
std::filesystem::path data_directory();

// The folder of the program's own files outside the data directory: $XDG_DATA_HOME (when
// absolute) or ~/.local/share, joined with "com.vaultmere.app" ("./com.vaultmere.app"
// without a home). The log is "logs/Vaultmere.log" in it.
std::filesystem::path app_folder();

// A data folder that an earlier version made 0755 holds files that are the user's alone;
// the folder itself is taken to 0700 as well (not through a link).
void make_data_folder_private(const std::filesystem::path& folder);

// Opens "local_index.db" in `data_dir` (creating the folder, 0700 when new), builds the
// service clients for `base_url`, and the state with every cell empty; creates the tray
// icon with its first menu. Errors: "Failed to open local SQLite index: {}", or the tray's
// "Failed to create the tray icon: {}".
std::expected<std::shared_ptr<const App>, std::string> setup_app(Shell shell, std::string base_url,
                                                                 const std::filesystem::path& data_dir);

}  // namespace vm::desktop
