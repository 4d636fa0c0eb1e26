// The Google Drive adaptor against the loopback Google double: put and get of 32 chunks of
// 4 MiB (bytes_per_second), and one exists with the folder caches warm (one search) and cold
// (a new adaptor each time: the folder searches first). The figures include the double's own
// cost; they show the adaptor's share and the requests a cold cache adds.
#include <benchmark/benchmark.h>

#include <random>

#include "adapters/storage/google_drive/google_drive_storage_adaptor.h"
#include "doubles/google/google_double.h"

namespace vm {
namespace {

constexpr int kObjects = 32;
constexpr std::size_t kObjectBytes = 4u << 20;
const std::string kUser = "0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b";

test::GoogleDouble& google() {
  static test::GoogleDouble g;
  static const bool started = (g.start(), true);
  (void)started;
  return g;
}

std::unique_ptr<GoogleDriveStorageAdaptor> adaptor(const std::string& root) {
  auto& g = google();
  GoogleEndpoints e;
  e.oauth_token_base = g.oauth_token_base_url();
  e.api_base = g.drive_api_base_url();
  auto made = GoogleDriveStorageAdaptor::create(
      {g.client_id(), SecretString(g.client_secret()), SecretString(g.issue_refresh_token()), root}, Uuid::new_v4(), e);
  return made ? std::move(*made) : nullptr;
}

const Bytes& payload() {
  static const Bytes data = [] {
    Bytes b(kObjectBytes);
    std::mt19937_64 rng(7);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return data;
}

std::string key(int i) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s/%064x", kUser.c_str(), i);
  return buf;
}

std::string fresh_root() { return google().add_folder("Vaultmere Backups", google().drive_root_id()); }

void BM_DrivePut(benchmark::State& state) {
  auto storage = adaptor(fresh_root());
  for (auto _ : state)
    for (int i = 0; i < kObjects; ++i)
      if (!storage || !storage->put(key(i), payload())) state.SkipWithError("put failed");
  state.SetBytesProcessed(state.iterations() * kObjects * static_cast<std::int64_t>(kObjectBytes));
}

void BM_DriveGet(benchmark::State& state) {
  auto storage = adaptor(fresh_root());
  for (int i = 0; i < kObjects; ++i)
    if (!storage || !storage->put(key(i), payload())) state.SkipWithError("put failed");
  for (auto _ : state)
    for (int i = 0; i < kObjects; ++i) {
      auto got = storage->get(key(i));
      if (!got) state.SkipWithError("get failed");
      benchmark::DoNotOptimize(got);
    }
  state.SetBytesProcessed(state.iterations() * kObjects * static_cast<std::int64_t>(kObjectBytes));
}

void BM_DriveExistsWarm(benchmark::State& state) {
  auto storage = adaptor(fresh_root());
  if (!storage || !storage->exists(key(0))) state.SkipWithError("exists failed");
  for (auto _ : state) benchmark::DoNotOptimize(storage->exists(key(0)));
}

void BM_DriveExistsCold(benchmark::State& state) {
  std::string root = fresh_root();
  if (auto first = adaptor(root); !first || !first->exists(key(0))) state.SkipWithError("exists failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto storage = adaptor(root);  // the token refresh is not part of the figure
    state.ResumeTiming();
    benchmark::DoNotOptimize(storage->exists(key(0)));
  }
}

BENCHMARK(BM_DrivePut)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DriveGet)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DriveExistsWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DriveExistsCold)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vm

BENCHMARK_MAIN();
