#include "adapters/posix_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace vm {

std::error_code last_os_error() { return {errno, std::generic_category()}; }

bool UniqueFd::reset(int fd) {
  bool closed = true;
  if (fd_ >= 0) closed = ::close(fd_) == 0;
  fd_ = fd;
  return closed;
}

// A write of 2 MiB or more into the page cache gets folios of 2 MiB, which come from the free
// blocks a virtual machine reports back to its host: each then costs a fault in the host on
// its first touch. A GiB in 4 MiB writes took 1.5-3.2 s here, in 1 MiB writes 0.26-1.24 s.
constexpr std::size_t kLargestWrite = std::size_t{1} << 20;

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, std::min(n, kLargestWrite));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::error_code create_private_folders(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir)
    if (auto e = create_private_folders(parent)) return e;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_os_error();
  return {};
}

std::error_code make_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_os_error();
  std::error_code ec;
  if (::fchmod(fd, 0600) != 0) ec = last_os_error();
  ::close(fd);
  return ec;
}

std::size_t descriptors_left() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  std::size_t open = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  // Without /proc the count is a guess: about what a program holds from its start.
  if (ec) open = 64;
  return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur - open) : 0;
}

}  // namespace vm
