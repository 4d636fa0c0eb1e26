/*
 * Reads the kernel's host name into a zeroed buffer whose last byte stays NUL, or returns the
 * call's errno.
 */
#include "shell/host_name.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace vm::desktop {

std::expected<std::string, std::error_code> SystemHostName::host_name() const {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return std::string(name.data());
}

}  // namespace vm::desktop
