// Folder scan over a tree of 100,000 files: the first scan (every file new: lookup, name
// encryption, insert) and a re-scan with nothing changed (lookup only), beside `find`
// printing size and mtime of the same tree as the floor for walking and stat alone.
// VAULTMERE_BENCH_SCAN_ROOT names a folder to scan instead (the backup bench's sets, say,
// to see how a first scan grows with the index).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "applications/backup/filesystem_scan.h"
#include "support/backup/path_encryptor.h"
#include "support/files/temp_dir.h"

namespace {

namespace fs = std::filesystem;
const vm::Uuid kConfig = *vm::Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b");

// 100 folders of 10 folders of 100 files, or the files under VAULTMERE_BENCH_SCAN_ROOT.
struct Tree {
  Tree() {
    if (const char* given = std::getenv("VAULTMERE_BENCH_SCAN_ROOT")) {
      root = given;
      files = 0;
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) ++files;
      return;
    }
    for (int a = 0; a < 100; ++a)
      for (int b = 0; b < 10; ++b) {
        auto folder = root / ("projects-" + std::to_string(a)) / ("module-" + std::to_string(b));
        fs::create_directories(folder);
        for (int c = 0; c < 100; ++c)
          vm::test::write_file(folder / ("document-" + std::to_string(c) + ".txt"), std::to_string(c));
      }
  }
  vm::test::TempDir dir;
  fs::path root = dir / "source";
  std::uint64_t files = 100'000;
};

Tree& tree() {
  static Tree t;
  return t;
}

bool scan_once(benchmark::State& state, const vm::SqliteLocalIndex& index, std::uint64_t expect_new,
               std::uint64_t expect_unchanged) {
  auto s = vm::sync_filesystem_to_index(index, kConfig, tree().root.string(), {}, vm::test::aes_gcm_path_encryptor());
  if (!s) {
    state.SkipWithError(s.error().to_string().c_str());
    return false;
  }
  if (s->new_files != expect_new || s->unchanged != expect_unchanged || !s->errors.empty()) {
    state.SkipWithError("unexpected scan counts");
    return false;
  }
  return true;
}

void set_rate(benchmark::State& state) {
  state.counters["files"] = static_cast<double>(tree().files);
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(tree().files * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FirstScan(benchmark::State& state) {
  tree();
  for (auto _ : state) {
    state.PauseTiming();
    vm::test::TempDir data;
    auto index = vm::SqliteLocalIndex::open(data / "local_index.db");
    state.ResumeTiming();
    if (!scan_once(state, *index, tree().files, 0)) return;
  }
  set_rate(state);
}

void BM_RescanNoChange(benchmark::State& state) {
  vm::test::TempDir data;
  auto index = vm::SqliteLocalIndex::open(data / "local_index.db");
  if (!scan_once(state, *index, tree().files, 0)) return;
  for (auto _ : state)
    if (!scan_once(state, *index, 0, tree().files)) return;
  set_rate(state);
}

void BM_FindPrintSizeAndMtime(benchmark::State& state) {
  std::string command = "find '" + tree().root.string() + "' -printf '%s %T@\\n' | wc -l";
  for (auto _ : state) {
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    long lines = 0;
    if (!pipe || std::fscanf(pipe.get(), "%ld", &lines) != 1) {
      state.SkipWithError("find failed");
      return;
    }
    benchmark::DoNotOptimize(lines);
  }
  set_rate(state);
}

BENCHMARK(BM_FirstScan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RescanNoChange)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindPrintSizeAndMtime)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
