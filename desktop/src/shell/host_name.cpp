#include "shell/host_name.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vm::desktop {

std::expected<std::string, std::string> SystemHostName::host_name() const {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0)
    return std::unexpected(std::string("Failed to read host name: ") + std::strerror(errno));
  return std::string(name.data());
}

}  // namespace vm::desktop
