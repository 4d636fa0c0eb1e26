#pragma once
// A backup allocates and frees buffers of a few MiB for every chunk it reads, compresses and
// encrypts. The C library raises its threshold for mapping a block on its own each time such a
// block is freed, and then serves the next ones from its heaps, which it keeps: the process's
// resident memory grew with the bytes backed up. Called once at the start of a process, this
// keeps every block of 1 MiB or more mapped on its own, so freeing it gives the memory back.
#include <cstddef>

namespace vm {

inline constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;

void return_large_blocks_when_freed();

}  // namespace vm
