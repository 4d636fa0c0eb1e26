/*
 * Cuts off the leading tilde and puts the home folder's text before the rest, so the separator
 * after it stays as typed.
 */
#include "commands/home_folder.h"

namespace vm::desktop {

std::string expand_home_dir(const KnownFolders& folders, std::string_view source_directory) {
  std::string_view s = source_directory;
  // With home "/home/u", "~/docs" becomes "/home/u/docs", while "~bob/docs" is returned as it is.
  if (s != "~" && !s.starts_with("~/") && !s.starts_with("~\\")) return std::string(s);
  auto home = folders.folder(KnownFolder::Home);
  if (!home) return std::string(s);
  return home->string() + std::string(s.substr(1));
}

}  // namespace vm::desktop
