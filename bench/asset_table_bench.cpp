// The embedded user interface: for each asset of the product's table, the time of one
// `lookup_asset` (decompressing the stored bytes anew, as every request does) with its stored
// and plain sizes, and the time to serve the page with its completed policy.
#include <benchmark/benchmark.h>

#include <string>

#include "config/asset_serving.h"
#include "config/asset_table.h"

namespace {

using vm::desktop::config::AssetTable;

void lookup(benchmark::State& state, const AssetTable& table, std::string key, std::size_t stored, std::size_t plain) {
  for (auto _ : state) {
    auto bytes = table.lookup_asset(key);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
  state.counters["stored_bytes"] = static_cast<double>(stored);
  state.counters["plain_bytes"] = static_cast<double>(plain);
  state.counters["stored_per_plain"] = plain == 0 ? 0.0 : static_cast<double>(stored) / static_cast<double>(plain);
}

void serve_page(benchmark::State& state, const AssetTable& table) {
  const std::string policy =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'";
  for (auto _ : state) {
    auto response = vm::desktop::config::serve_asset(table, policy, "/settings/storage");
    benchmark::DoNotOptimize(response);
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const AssetTable table = vm::desktop::config::product_assets();
  for (const auto& asset : table.iter_assets())
    benchmark::RegisterBenchmark(("lookup_asset " + std::string(asset.key)).c_str(), lookup, table,
                                 std::string(asset.key), asset.stored.size(), asset.plain_size);
  benchmark::RegisterBenchmark("serve_asset deep route", serve_page, table);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
