// What a thread's scrub costs after each task: the scrub alone, and beside it a task's whole
// trip through a pool of one thread (queue, wake-up, run, result), which includes one scrub.
// A service round trip over loopback is tens of microseconds.
#include <benchmark/benchmark.h>

#include "runtime/thread_pool.h"
#include "runtime/thread_traces.h"

namespace {

void scrub(benchmark::State& state) {
  for (auto _ : state) vm::scrub_thread_traces();
}

void pool_task(benchmark::State& state) {
  vm::ThreadPool pool(1);
  for (auto _ : state) pool.spawn([] { return 1; }).join();
}

}  // namespace

BENCHMARK(scrub)->Unit(benchmark::kMicrosecond);
BENCHMARK(pool_task)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
