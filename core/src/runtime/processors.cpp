#include "runtime/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vm {

std::size_t usable_processors() {
  // The kernel's mask can be larger than a cpu_set_t (machines of more than 1,024
  // processors): grow the set until it fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    CPU_ZERO_S(bytes, set);
    const int rc = ::sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0) return static_cast<std::size_t>(std::max(count, 1));
    if (error != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vm
