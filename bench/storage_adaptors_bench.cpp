// Puts and gets 256 objects of 2 MiB through the local-folder and S3 adaptors, as the
// storage factory builds them, and prints the throughput (bytes_per_second). For the local
// folder, `cp` of the same bytes (and `cp` followed by a sync, since every put syncs its
// file and folder) is printed beside it, and the cheapest call (exists of an absent key) is
// timed bare and with its call logged. The S3 cases need the test peer: eval "$(scripts/peers
// start /tmp/peers)" first.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "adapters/storage/s3/s3_storage_adaptor.h"
#include "adapters/storage/storage_factory.h"
#include "log/log.h"
#include "storage_objects.h"
#include "support/files/temp_dir.h"
#include "support/storages/s3_peer.h"

namespace vm {
namespace {

constexpr int kObjects = 256;
using bench::kObjectBytes;
constexpr std::int64_t kTotal = static_cast<std::int64_t>(kObjects) * kObjectBytes;

void put_all(benchmark::State& state, const StoragePort& storage) {
  for (int i = 0; i < kObjects; ++i)
    if (!storage.put(bench::chunk_key(i), bench::object_bytes())) {
      state.SkipWithError("put failed");
      return;
    }
}

void get_all(benchmark::State& state, const StoragePort& storage) {
  for (int i = 0; i < kObjects; ++i) {
    auto got = storage.get(bench::chunk_key(i));
    if (!got || got->size() != kObjectBytes) {
      state.SkipWithError("get failed");
      return;
    }
    benchmark::DoNotOptimize(got->data());
  }
}

std::unique_ptr<StoragePort> local_storage(const test::TempDir& dir) {
  return std::move(*create_storage_adaptor({api::LocalFilesystemConfig{dir.path().string()}}, {}, false));
}

void BM_LocalPut(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir dir;
    auto storage = local_storage(dir);
    state.ResumeTiming();
    put_all(state, *storage);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_LocalGet(benchmark::State& state) {
  test::TempDir dir;
  auto storage = local_storage(dir);
  put_all(state, *storage);
  for (auto _ : state) get_all(state, *storage);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// A sink that takes every record and keeps none: what a log costs short of its file.
class DroppingSink final : public log::Sink {
 public:
  void write(const log::Record& record) override { benchmark::DoNotOptimize(record.message.data()); }
};

enum class CallLog { Bare, LoggedNoSink, LoggedToSink };

// 4096 exists of absent keys: the adaptor bare, and as the factory builds it with no sink
// installed and with one that takes every record.
void BM_LocalExists(benchmark::State& state, CallLog how) {
  test::TempDir dir;
  std::unique_ptr<StoragePort> storage =
      how == CallLog::Bare ? std::move(*check_storage_root(dir.path().string())) : local_storage(dir);
  auto sink = std::make_shared<DroppingSink>();
  if (how == CallLog::LoggedToSink) log::add_sink(sink, log::Filter(log::Level::Debug));
  for (auto _ : state)
    for (int i = 0; i < 4096; ++i) benchmark::DoNotOptimize(storage->exists(bench::chunk_key(i)));
  log::remove_sink(sink);
  state.SetItemsProcessed(state.iterations() * 4096);
}

// The same 256 files copied by cp into a fresh folder (with_sync: then synced to disk).
void BM_CpSameBytes(benchmark::State& state, bool with_sync) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "src/u");
  for (int i = 0; i < kObjects; ++i)
    std::ofstream(dir / ("src/u/" + std::to_string(i)), std::ios::binary)
        .write(reinterpret_cast<const char*>(bench::object_bytes().data()), kObjectBytes);
  std::string src = (dir / "src").string();
  int round = 0;
  for (auto _ : state) {
    std::string dst = (dir / ("dst" + std::to_string(round++))).string();
    std::string cmd = "cp -r '" + src + "' '" + dst + "'" + (with_sync ? " && sync -f '" + dst + "'" : "");
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

std::unique_ptr<S3StorageAdaptor> s3_storage(benchmark::State& state) {
  const auto* peer = test::s3_peer();
  if (!peer) {
    state.SkipWithError(test::missing_s3_peer_message);
    return nullptr;
  }
  std::string bucket = test::fresh_s3_bucket_name();
  if (!test::create_s3_bucket(*peer, bucket)) {
    state.SkipWithError("the S3 peer refused to create a bucket");
    return nullptr;
  }
  return test::make_s3_adaptor(*peer, bucket);
}

void BM_S3Put(benchmark::State& state) {
  auto storage = s3_storage(state);
  for (auto _ : state)
    if (storage) put_all(state, *storage);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_S3Get(benchmark::State& state) {
  auto storage = s3_storage(state);
  if (storage) put_all(state, *storage);
  for (auto _ : state)
    if (storage) get_all(state, *storage);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

BENCHMARK(BM_LocalPut)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LocalGet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_CpSameBytes, cp, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_CpSameBytes, cp_then_sync, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalExists, bare, CallLog::Bare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalExists, logged_no_sink, CallLog::LoggedNoSink)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalExists, logged_to_sink, CallLog::LoggedToSink)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3Put)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_S3Get)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vm

BENCHMARK_MAIN();
