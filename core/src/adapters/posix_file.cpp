#include "adapters/posix_file.h"

#include <unistd.h>

#include <cerrno>

namespace vm {

std::error_code last_os_error() { return {errno, std::generic_category()}; }

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace vm
