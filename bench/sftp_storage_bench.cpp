// Puts and gets 64 objects of 2 MiB through the SFTP adaptor against the loopback sshd of
// scripts/peers (one connection per operation, as in a backup). Prints MB/s; skipped with a
// message when the peer's variables are absent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "ports/storage.h"
#include "support/storages/sftp_peer.h"

namespace vm {
namespace {

// One benchmark iteration is a pass over all of these, 64 times 2 MiB or 128 MiB in each
// direction.
constexpr int kObjects = 64;
constexpr std::size_t kObjectBytes = 2u << 20;

struct Fixture {
  std::unique_ptr<SftpStorageAdaptor> storage;
  std::vector<Bytes> objects;
};

// Built on the first call and then shared by every benchmark, so later calls ignore their peer
// argument and see objects stored earlier. Benchmarks call it before their timed loop to keep the
// connection set-up and data generation out of the figures. The fixed seed gives the same bytes in
// every run.
Fixture& fixture(const test::SftpPeer& peer) {
  static Fixture f = [&] {
    Fixture made;
    made.storage = SftpStorageAdaptor::create(test::sftp_key_config(peer, test::fresh_sftp_root(peer))).value();
    std::mt19937 rng(42);
    for (int i = 0; i < kObjects; ++i) {
      Bytes b(kObjectBytes);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      made.objects.push_back(std::move(b));
    }
    return made;
  }();
  return f;
}

std::string key_of(int i) { return "bench/" + std::to_string(i); }

// MB/s uses decimal megabytes: a pass is 134.2 MB, and three passes give 402.7 MB, which kIsRate
// divides by the elapsed time. SetBytesProcessed adds the library's own bytes_per_second beside
// it.
void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kObjects * kObjectBytes);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kObjects * kObjectBytes / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_SftpPut64x2MiB(benchmark::State& state, const test::SftpPeer* peer) {
  auto& f = fixture(*peer);
  for (auto _ : state)
    for (int i = 0; i < kObjects; ++i)
      if (auto r = f.storage->put(key_of(i), f.objects[static_cast<std::size_t>(i)]); !r)
        return state.SkipWithError(r.error().to_string().c_str());
  report(state);
}

void BM_SftpGet64x2MiB(benchmark::State& state, const test::SftpPeer* peer) {
  auto& f = fixture(*peer);
  // Stores what is absent, so this benchmark also works when a filter leaves out the put. A failed
  // exists counts as absent, and a failed put is left for the timed get to report.
  for (int i = 0; i < kObjects; ++i)
    if (!f.storage->exists(key_of(i)).value_or(false))
      (void)f.storage->put(key_of(i), f.objects[static_cast<std::size_t>(i)]);
  for (auto _ : state)
    for (int i = 0; i < kObjects; ++i) {
      auto r = f.storage->get(key_of(i));
      if (!r) return state.SkipWithError(r.error().to_string().c_str());
      benchmark::DoNotOptimize(r->data());
    }
  report(state);
}

// Small operations are almost all connection: TCP, key exchange, sign-in and SFTP start.
void BM_SftpExists64(benchmark::State& state, const test::SftpPeer* peer) {
  // The fixture comes before the clock starts, since the first use may have to build it.
  auto& f = fixture(*peer);
  auto start = std::chrono::steady_clock::now();
  // An absent object is still a successful answer, so nothing needs to be stored first; only an
  // error stops the run.
  for (auto _ : state)
    for (int i = 0; i < kObjects; ++i)
      if (auto r = f.storage->exists(key_of(i)); !r) return state.SkipWithError(r.error().to_string().c_str());
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  // Averages over every call: three iterations of 64 make 192 operations.
  state.counters["ms/operation"] = took.count() / static_cast<double>(state.iterations() * kObjects);
}

// The same transfers on one connection: what the SFTP layer moves once the per-operation
// connection is paid for.
void BM_SftpOneConnectionWriteRead64x2MiB(benchmark::State& state, const test::SftpPeer* peer) {
  auto& f = fixture(*peer);
  // Opened once outside the loop, so its cost stays out of the timing. conn must outlive the sftp
  // reference taken from it.
  auto conn = f.storage->connect();
  if (!conn) return state.SkipWithError(conn.error().to_string().c_str());
  auto& sftp = conn->sftp_session();
  std::string dir = f.storage->root() + "/bench";
  for (auto _ : state)
    for (int i = 0; i < kObjects; ++i) {
      // The "session-" prefix keeps these names apart from the keys of key_of, so the objects that
      // the get benchmark reads are not overwritten.
      std::string path = dir + "/session-" + std::to_string(i);
      if (auto w = write_sftp_file(sftp, path, f.objects[static_cast<std::size_t>(i)]); !w)
        return state.SkipWithError(w.error().to_string().c_str());
      auto r = sftp.read_file(path, kMaxGetBytes);
      if (!r) return state.SkipWithError(r.error().text().c_str());
      benchmark::DoNotOptimize(r->data());
    }
  report(state);
}

}  // namespace
}  // namespace vm

// Looks up the peer before registering anything, because the benchmarks receive a pointer to it;
// peer lives in main and so outlasts the run. Without a peer the program explains how to start one
// and returns 0, so a missing peer does not count as a failure.
int main(int argc, char** argv) {
  std::string missing;
  auto peer = vm::test::sftp_peer(&missing);
  if (!peer) {
    std::printf(
        "sftp_storage_bench skipped: the SFTP peer's variables are missing (%s); "
        "start it with: eval \"$(scripts/peers start /tmp/peers)\"\n",
        missing.c_str());
    return 0;
  }
  // Benchmarks run in registration order by default, so put normally leaves the objects that get
  // needs. The count is fixed at three passes instead of being calibrated by the library.
  benchmark::RegisterBenchmark("sftp_put_64x2MiB", vm::BM_SftpPut64x2MiB, &*peer)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("sftp_get_64x2MiB", vm::BM_SftpGet64x2MiB, &*peer)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("sftp_exists_64", vm::BM_SftpExists64, &*peer)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("sftp_one_connection_write_read_64x2MiB", vm::BM_SftpOneConnectionWriteRead64x2MiB,
                               &*peer)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
