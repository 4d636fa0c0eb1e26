#pragma once
// The user's folders, read afresh at every call: the home folder ($HOME, else the password
// database's entry) and the desktop, documents, pictures and downloads folders
// (XDG_DESKTOP_DIR, XDG_DOCUMENTS_DIR, XDG_PICTURES_DIR, XDG_DOWNLOAD_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs, ~/.config when that is unset or relative; else Desktop,
// Documents, Pictures, Downloads in the home folder). One reader for the restore's download
// folder and the desktop's known folders.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vm {

enum class UserFolder { Home, Desktop, Documents, Pictures, Downloads };

// Nothing only when no home folder is known.
std::optional<std::filesystem::path> user_folder(UserFolder which);

// The value of `key` in the text of a user-dirs.dirs file: KEY="$HOME/Name" or
// KEY="/absolute", one a line, the first line of the key counting; a relative value counts as
// none.
std::optional<std::filesystem::path> user_dirs_value(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

// The user's settings folder: $XDG_CONFIG_HOME when it is absolute, else ~/.config. Nothing
// only when no home folder is known.
std::optional<std::filesystem::path> user_config_folder();

}  // namespace vm
