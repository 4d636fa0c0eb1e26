#pragma once
// Small helpers over POSIX file descriptors for the code that writes files itself (the
// local-folder storage, restored files).
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace vm {

// errno as an error code.
std::error_code last_os_error();

// Writes all `n` bytes, going on after short writes and EINTR; false (errno set) on error.
bool write_all(int fd, const std::uint8_t* p, std::size_t n);

}  // namespace vm
