#pragma once
// How many threads a pool of processor-bound work should have. The machine's processor count
// overstates it whenever the process may run on only some of them (taskset, a container's
// cpuset, a desktop that keeps cores for itself): under a 4-core mask of a 15-core machine,
// pools of 15 threads took turns on 4 cores, each turn a switch.
#include <cstddef>

namespace vm {

// The processors the calling thread may run on (its affinity mask; a new thread inherits it),
// at least 1. Falls back to the machine's count when the mask cannot be read.
std::size_t usable_processors();

}  // namespace vm
