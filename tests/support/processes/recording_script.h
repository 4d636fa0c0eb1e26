#pragma once
// A program that writes down how it was started, for the tests of what starts programs (an
// autostart entry, a default handler): a shell script that puts its argument count, its own
// path and each argument, one a line, in a file of the test's (whole, by a rename).
#include <filesystem>
#include <optional>
#include <string>

namespace vm::test {

// The script at `path` (made executable), recording into `out`.
void write_recording_script(const std::filesystem::path& path, const std::filesystem::path& out);

// The file's content once it is there; nothing after ten seconds without it.
std::optional<std::string> wait_for_file(const std::filesystem::path& p);

}  // namespace vm::test
