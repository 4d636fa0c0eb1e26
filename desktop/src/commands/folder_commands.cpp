/*
 * Lets the window pick, look up and open folders and files through the shell's adapters. A path on
 * its way out to the window must be valid UTF-8, and both commands that return one refuse others
 * with the same text. A path coming in goes to the opener; to reveal one, the item to show is
 * settled first and its links are resolved.
 */
#include "commands/folder_commands.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "domain/utf8.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidUtf8 = "Path contains invalid UTF-8";

// The match is exact: "Downloads" is found, while "downloads" gives nullopt, which the caller
// reports as an unknown directory.
std::optional<KnownFolder> standard_folder(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, KnownFolder>, 5> kFolders{{
      {"Home", KnownFolder::Home},
      {"Desktop", KnownFolder::Desktop},
      {"Documents", KnownFolder::Documents},
      {"Pictures", KnownFolder::Pictures},
      {"Downloads", KnownFolder::Downloads},
  }};
  for (const auto& [label, folder] : kFolders)
    if (label == name) return folder;
  return std::nullopt;
}

bool is_existing_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder. Whatever else exists passes, not
  // just regular files; a path that is missing or cannot be examined gives false.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The item with links followed, as the file manager is to show it.
std::expected<fs::path, std::string> resolved_item(const std::string& item) {
  // Given a null buffer, realpath allocates the result with malloc, hence the release through
  // free. It fails when the item does not exist.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(item.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(item + ": " + std::generic_category().message(errno));
  fs::path resolved(real.get());
  // The root has no folder around it in which it could be shown, so "/" is refused, as is a link
  // that leads there.
  if (resolved == resolved.root_path()) return std::unexpected(item + " has no parent folder");
  return resolved;
}

}  // namespace

CommandResult<std::optional<std::string>> pick_directory(const App& app) {
  auto picked = app.shell.folder_dialog->pick_folder("");
  if (!picked) return std::unexpected(command_error_from_string(std::move(picked.error())));
  // No choice made is not an error: the window gets a success holding an empty optional.
  if (!*picked) return std::optional<std::string>();
  std::string text = (*picked)->string();
  if (!is_valid_utf8(text)) return std::unexpected(command_error_from_string(std::string(kInvalidUtf8)));
  return std::optional<std::string>(std::move(text));
}

CommandResult<std::string> resolve_standard_dir(const App& app, std::string dir) {
  auto which = standard_folder(dir);
  if (!which) return std::unexpected(command_error_from_string("Unknown directory: " + dir));
  auto folder = app.shell.known_folders->folder(*which);
  if (!folder) return std::unexpected(command_error_from_string("unknown path"));
  std::string text = folder->string();
  if (!is_valid_utf8(text)) return std::unexpected(command_error_from_string(std::string(kInvalidUtf8)));
  return text;
}

CommandResult<void> open_file(const App& app, std::string path) {
  if (auto opened = app.shell.opener->open_path(fs::path(path)); !opened)
    return std::unexpected(command_error_from_string("Cannot open file: " + opened.error()));
  return {};
}

CommandResult<void> open_path_in_explorer(const App& app, std::string path) {
  std::string item = path;
  // For a file the item becomes its folder, so /data/a/b.txt turns into /data/a. A folder stays as
  // it is, and so does a missing path, which then fails in resolved_item.
  if (is_existing_file(path)) {
    fs::path parent = fs::path(path).parent_path();
    // A bare name such as b.txt has an empty parent, so the name itself is kept and realpath
    // resolves it against the working directory.
    item = parent.empty() ? path : to_utf8_lossy(parent.string());
  }
  auto resolved = resolved_item(item);
  if (!resolved) return std::unexpected(command_error_from_string("Cannot open folder: " + resolved.error()));
  if (auto shown = app.shell.opener->reveal_item(*resolved); !shown)
    return std::unexpected(command_error_from_string("Cannot open folder: " + shown.error()));
  return {};
}

void register_folder_commands(CommandTable& table) {
  table.add("pick_directory", pick_directory);
  table.add("resolve_standard_dir", resolve_standard_dir, arg<std::string>("dir"));
  table.add("open_file", open_file, arg<std::string>("path"));
  table.add("open_path_in_explorer", open_path_in_explorer, arg<std::string>("path"));
}

}  // namespace vm::desktop
