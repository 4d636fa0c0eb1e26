#include "shell/running_program.h"

#include <cstdlib>
#include <system_error>

namespace vm::desktop {

std::expected<std::filesystem::path, std::string> running_program_path() {
  if (const char* image = std::getenv("APPIMAGE"); image && image[0] == '/') return std::filesystem::path(image);
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the program's file: " + ec.message());
  // A file replaced while the program runs (an update) reads as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string text = exe.string(); text.ends_with(kDeleted) && !std::filesystem::exists(exe, ec))
    exe = text.substr(0, text.size() - kDeleted.size());
  return exe;
}

}  // namespace vm::desktop
