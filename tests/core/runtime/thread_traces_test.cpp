#include "runtime/thread_traces.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

// A value held in vector registers is written on the thread's stack by any save of the
// register file; a signal's frame is one the kernel makes, and it stays below the stack
// pointer once the handler has returned. The thread leaves a mark, parks without a call (a
// call's frame would overwrite what is looked for) and another thread searches its stack.
namespace vm {
namespace {

using Value = std::array<std::uint8_t, 16>;

void on_signal(int) {}

void load_into_registers([[maybe_unused]] const Value& v) {
#if defined(__x86_64__)
  // One register every build uses and, where there are any, one only string functions do.
  asm volatile("movdqu (%0), %%xmm15" : : "r"(v.data()) : "xmm15", "memory");
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
    asm volatile("vmovdqu64 (%0), %%xmm16" : : "r"(v.data()) : "memory");
#endif
}

enum class Step { SaveOnly, SaveThenScrub, ScrubThenSave };

struct Parked {
  std::uintptr_t low = 0, high = 0;  // the searched part of the thread's stack
  std::atomic<bool> parked{false}, released{false};
};

// The stack below `high`, read without the sanitizer's checks: the frames gone from it hold
// stale redzone marks.
[[gnu::no_sanitize_address]] bool stack_holds(const Parked& p, const Value& v) {
  const auto* bytes = reinterpret_cast<const volatile std::uint8_t*>(p.low);
  for (std::size_t i = 0; p.low + i + v.size() <= p.high; ++i) {
    std::size_t k = 0;
    while (k < v.size() && bytes[i + k] == v[k]) ++k;
    if (k == v.size()) return true;
  }
  return false;
}

[[gnu::noinline]] void run_steps(Step step, const Value& v, Parked& p) {
  pthread_attr_t attr;
  void* stack = nullptr;
  std::size_t size = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &stack, &size);
  pthread_attr_destroy(&attr);
  volatile char here = 0;
  p.high = reinterpret_cast<std::uintptr_t>(&here);
  p.low = std::max(reinterpret_cast<std::uintptr_t>(stack), p.high - (std::uintptr_t{256} << 10));

  load_into_registers(v);
  if (step == Step::ScrubThenSave) scrub_thread_traces();
  pthread_kill(pthread_self(), SIGUSR1);
  if (step == Step::SaveThenScrub) scrub_thread_traces();

  p.parked.store(true);
  while (!p.released.load()) {
  }
}

bool left_on_stack(Step step) {
  Value v;
  RAND_bytes(v.data(), static_cast<int>(v.size()));
  Parked p;
  std::thread t([&] { run_steps(step, v, p); });
  while (!p.parked.load()) std::this_thread::yield();
  bool found = stack_holds(p, v);
  p.released.store(true);
  t.join();
  return found;
}

TEST(ThreadTraces, ASavedRegisterFileHoldsNothingOfWhatTheRegistersHeldBeforeTheScrub) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "no register loads for this processor";
#endif
  struct sigaction action {};
  action.sa_handler = on_signal;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
  EXPECT_TRUE(left_on_stack(Step::SaveOnly)) << "a signal's frame does not hold the registers: the search sees nothing";
  EXPECT_FALSE(left_on_stack(Step::SaveThenScrub)) << "the scrub left a register save made before it";
  EXPECT_FALSE(left_on_stack(Step::ScrubThenSave)) << "the scrub left the value in the registers";
  ::sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace
}  // namespace vm
