// Puts and gets 64 objects of 2 MiB through the OneDrive adaptor against the loopback
// Microsoft double (one request each, no token requests after construction), and lists a
// folder of 2,000 chunks in Graph's pages of 200. The figures are the adaptor with the
// double's own cost in them: a bound, not the speed of Graph.
#include <benchmark/benchmark.h>

#include "adapters/storage/onedrive/onedrive_storage_adaptor.h"
#include "storage_objects.h"
#include "support/storages/onedrive_double.h"

namespace vm {
namespace {

constexpr int kObjects = 64;
using bench::kObjectBytes;
constexpr int kListed = 2000;
const Uuid kStorage = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();

test::MicrosoftDouble& microsoft() {
  static test::MicrosoftDouble* ms = [] {
    auto* d = new test::MicrosoftDouble();
    d->start();
    return d;
  }();
  return *ms;
}

std::unique_ptr<OneDriveStorageAdaptor> adaptor() {
  auto& ms = microsoft();
  auto made = OneDriveStorageAdaptor::create(test::onedrive_config(ms), kStorage, test::microsoft_endpoints(ms));
  return made ? std::move(*made) : nullptr;
}

void BM_OneDrivePut(benchmark::State& state) {
  auto storage = adaptor();
  if (!storage) return state.SkipWithError("construction failed");
  for (auto _ : state)
    for (int i = 0; i < kObjects; ++i)
      if (!storage->put(bench::chunk_key(i), bench::object_bytes())) return state.SkipWithError("put failed");
  state.SetBytesProcessed(state.iterations() * kObjects * static_cast<std::int64_t>(kObjectBytes));
}
BENCHMARK(BM_OneDrivePut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneDriveGet(benchmark::State& state) {
  auto storage = adaptor();
  if (!storage) return state.SkipWithError("construction failed");
  for (int i = 0; i < kObjects; ++i)
    if (!storage->put(bench::chunk_key(i), bench::object_bytes())) return state.SkipWithError("put failed");
  for (auto _ : state)
    for (int i = 0; i < kObjects; ++i) {
      auto got = storage->get(bench::chunk_key(i));
      if (!got || got->size() != kObjectBytes) return state.SkipWithError("get failed");
      benchmark::DoNotOptimize(got->data());
    }
  state.SetBytesProcessed(state.iterations() * kObjects * static_cast<std::int64_t>(kObjectBytes));
}
BENCHMARK(BM_OneDriveGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneDriveListPages(benchmark::State& state) {
  auto& ms = microsoft();
  ms.remove("vaultmere");
  for (int i = 0; i < kListed; ++i) ms.put_file("vaultmere/" + bench::chunk_key(i), "");
  auto storage = adaptor();
  if (!storage) return state.SkipWithError("construction failed");
  for (auto _ : state) {
    auto keys = storage->list(std::string(bench::kUserId) + "/");
    if (!keys || keys->size() != kListed) return state.SkipWithError("list failed");
  }
  state.SetItemsProcessed(state.iterations() * kListed);
}
BENCHMARK(BM_OneDriveListPages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vm

BENCHMARK_MAIN();
