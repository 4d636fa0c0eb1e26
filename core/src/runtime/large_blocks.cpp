#include "runtime/large_blocks.h"

#include <malloc.h>

namespace vm {

void return_large_blocks_when_freed() {
  // A fixed threshold also stops the C library from moving it (or the trim threshold) later.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
}

}  // namespace vm
