#pragma once
// Small helpers over POSIX file descriptors for the code that writes files itself (the
// local-folder storage, restored files, the program's own data).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace vm {

// errno as an error code.
std::error_code last_os_error();

// Writes all `n` bytes, going on after short writes and EINTR; false (errno set) on error.
bool write_all(int fd, const std::uint8_t* p, std::size_t n);

// The program's own data is the user's alone, whatever the umask: missing folders are
// made 0700 (folders that exist stay as they are).
std::error_code create_private_folders(const std::filesystem::path& dir);
// Creates `file` 0600 if it is missing and takes an existing one (not a link) to 0600.
std::error_code make_private_file(const std::filesystem::path& file);

}  // namespace vm
