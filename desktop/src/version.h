#pragma once
// The program's version: the one the update check compares the offered release with.
namespace vm::desktop {
extern const char* const kVersion;
}  // namespace vm::desktop
