#pragma once
// The program's version: CMake's project version, the one source for the application
// context, the package information and the update check's current version.
namespace vm::desktop {
extern const char* const kVersion;
}  // namespace vm::desktop
