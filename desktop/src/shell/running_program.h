#pragma once
// The file of the running program: what start at login starts and what an update replaces.
// An AppImage runs from a mount of itself, so its own file is $APPIMAGE (when absolute);
// otherwise the executable the kernel started (/proc/self/exe, resolved).
#include <expected>
#include <filesystem>
#include <string>

namespace vm::desktop {

std::expected<std::filesystem::path, std::string> running_program_path();

}  // namespace vm::desktop
