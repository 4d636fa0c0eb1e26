#pragma once
// A leading "~" of a source folder ("~" alone, "~/...", "~\...") replaced by the home folder;
// anything else, or no known home, unchanged.
#include <string>
#include <string_view>

#include "shell/known_folders.h"

namespace vm::desktop {

std::string expand_home_dir(const KnownFolders& folders, std::string_view source_directory);

}  // namespace vm::desktop
