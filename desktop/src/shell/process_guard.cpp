/*
 * Clears the process's dumpable flag through prctl and hands back the system's error text when
 * that fails.
 */
#include "shell/process_guard.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace vm::desktop {

std::expected<void, std::string> make_process_non_dumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return std::unexpected(std::string("cannot make the process non-dumpable: ") + std::strerror(errno));
  return {};
}

}  // namespace vm::desktop
