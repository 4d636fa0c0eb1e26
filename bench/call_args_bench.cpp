// One window call's argument object with many distinct keys, as a hostile page can send
// it: the time to read the object and the one argument the command takes
// ("set_tray_status" with "label"), for 10k, 30k and 100k keys. Near-linear: ten times the
// keys cost about ten times the time.
#include <benchmark/benchmark.h>

#include <string>

#include "commands/plumbing/call_args.h"

namespace {

std::string many_keys(std::int64_t n) {
  std::string text = "{";
  for (std::int64_t i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + "\"label\":\"Backing up\"}";
}

void read_label(benchmark::State& state) {
  const std::string text = many_keys(state.range(0));
  for (auto _ : state) {
    auto args = vm::desktop::CallArgs::parse(std::string_view(text));
    auto label = vm::desktop::detail::read_arg<std::string>("set_tray_status", "label", args);
    if (!label) state.SkipWithError("label not read");
    benchmark::DoNotOptimize(label);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["keys"] = static_cast<double>(state.range(0));
}

}  // namespace

BENCHMARK(read_label)->Arg(10'000)->Arg(30'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
