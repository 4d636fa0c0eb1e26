#pragma once
// The program holds passwords and keys in memory: no core image of it may be written, and
// no process of the same user may attach to it or read its memory.
#include <expected>
#include <string>

namespace vm::desktop {

// Marks the process non-dumpable (no core file; /proc/<pid>/mem and ptrace only for root).
// The error text when the system refuses.
std::expected<void, std::string> make_process_non_dumpable();

}  // namespace vm::desktop
