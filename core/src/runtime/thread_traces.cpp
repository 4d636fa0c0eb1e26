#include "runtime/thread_traces.h"

#include <cstddef>

namespace vm {
namespace {

// A command's deepest (a TLS handshake, a database query) stays well within this; the
// threads that run them have stacks of megabytes.
constexpr std::size_t kStackDepth = std::size_t{64} << 10;

void clear_vector_registers() {
#if defined(__x86_64__)
  static const bool avx = __builtin_cpu_supports("avx");
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  if (avx512) {
    // The 128-bit forms clear the whole register. The compiler never gives these registers
    // to code built without AVX-512, so none needs saving.
    asm volatile(
        "vpxord %%xmm16, %%xmm16, %%xmm16\n\t"
        "vpxord %%xmm17, %%xmm17, %%xmm17\n\t"
        "vpxord %%xmm18, %%xmm18, %%xmm18\n\t"
        "vpxord %%xmm19, %%xmm19, %%xmm19\n\t"
        "vpxord %%xmm20, %%xmm20, %%xmm20\n\t"
        "vpxord %%xmm21, %%xmm21, %%xmm21\n\t"
        "vpxord %%xmm22, %%xmm22, %%xmm22\n\t"
        "vpxord %%xmm23, %%xmm23, %%xmm23\n\t"
        "vpxord %%xmm24, %%xmm24, %%xmm24\n\t"
        "vpxord %%xmm25, %%xmm25, %%xmm25\n\t"
        "vpxord %%xmm26, %%xmm26, %%xmm26\n\t"
        "vpxord %%xmm27, %%xmm27, %%xmm27\n\t"
        "vpxord %%xmm28, %%xmm28, %%xmm28\n\t"
        "vpxord %%xmm29, %%xmm29, %%xmm29\n\t"
        "vpxord %%xmm30, %%xmm30, %%xmm30\n\t"
        "vpxord %%xmm31, %%xmm31, %%xmm31" ::
            : "memory");
  }
  if (avx) {
    // All of registers 0-15, the upper parts included.
    asm volatile("vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                       "xmm12", "xmm13", "xmm14", "xmm15", "memory");
  } else {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
              "xmm13", "xmm14", "xmm15", "memory");
  }
#endif
}

// A frame as deep as the scrub, zeroed by plain stores: a call to memset could be the first
// through its lazily bound symbol, and the address sanitizer would give the frame redzones
// (or move it off the stack) and check the stale marks of frames gone before. The thread
// sanitizer is kept off it too: no other thread sees this frame, and where the zeroing is a
// loop it would check each of its 64 KiB of stores after every task.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread]] void clear_stack_below() {
  unsigned char area[kStackDepth];
#if defined(__x86_64__)
  void* at = area;
  std::size_t n = sizeof area;
  asm volatile("rep stosb" : "+D"(at), "+c"(n) : "a"(0) : "memory");
#else
  for (std::size_t i = 0; i < sizeof area; ++i) static_cast<volatile unsigned char*>(area)[i] = 0;
#endif
}

}  // namespace

void scrub_thread_traces() {
  // The registers first: a register save while the stack is cleared then holds nothing.
  clear_vector_registers();
  clear_stack_below();
}

}  // namespace vm
