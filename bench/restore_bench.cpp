// Restore of a data set of about 1 GiB (one 1 GiB file and 64 files of 1 MiB, pseudo-random
// and so incompressible) from a local-folder storage, against the service double on
// loopback, beside `restic restore` of the same data from a local restic repository; then
// the 1 GiB file alone (big_file_only:1). Both read their storage from the page cache and
// write a fresh folder; ours syncs every file before renaming it into place, restic does
// not sync. Figures: MB/s of restored data over the iterations, and the peak resident set
// of the restore (for ours the process's peak while the restore runs, reset just before it,
// the service double included; for restic its process's peak). At the end, for each row,
// the ratio of the median times, ours / restic.
//
// The data, storage and repository live under $VAULTMERE_BENCH_DIR (default /tmp), about
// 4.5 GiB while the benchmark runs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "applications/restore/restore_job.h"
#include "log/log.h"
#include "support/backup/backup_world.h"
#include "support/files/temp_dir.h"

extern char** environ;

namespace vm {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBigFile = 1ull << 30;
constexpr int kSmallFiles = 64;
constexpr std::uint64_t kSmallFile = 1ull << 20;
constexpr std::uint64_t kDataSetBytes = kBigFile + kSmallFiles * kSmallFile;
constexpr const char* kResticPassword = "restore-benchmark";

std::uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

void reset_peak_rss() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct ChildRun {
  int status = -1;
  double seconds = 0;
  std::uint64_t peak_rss_kib = 0;
};

// Runs a program with RESTIC_PASSWORD set and its output discarded, and measures it.
ChildRun run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("RESTIC_PASSWORD", kResticPassword, 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  ChildRun run;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    struct rusage usage {};
    ::wait4(pid, &run.status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_rss_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// The data set, backed up once by the test helper (as the backup pipeline stores it) and
// once by restic.
struct DataSet {
  DataSet() : root(base()) {
    test::write_random_file(source() / "big.bin", kBigFile, 1);
    for (int i = 0; i < kSmallFiles; ++i)
      test::write_random_file(source() / "small" / ("file-" + std::to_string(i) + ".bin"), kSmallFile, 100 + i);
    fs::create_directories(root.path() / "storage");
    auto storage = world.add_local_storage(root.path() / "storage");
    config = {world.add_config(storage, source().string()), storage, source().string()};
    selections = world.back_up_tree(config);
    restic_ok = run_quietly({"restic", "init", "--repo", repo()}).status == 0 &&
                run_quietly({"restic", "backup", "--repo", repo(), source().string()}).status == 0;
  }
  static fs::path base() {
    const char* dir = std::getenv("VAULTMERE_BENCH_DIR");
    return dir ? fs::path(dir) : fs::temp_directory_path();
  }
  fs::path source() const { return root.path() / "source"; }
  std::string repo() const { return (root.path() / "restic-repo").string(); }
  fs::path target() const { return root.path() / "restored"; }

  struct Root {
    explicit Root(const fs::path& under) : path_(under / ("vaultmere-restore-bench-" + std::to_string(::getpid()))) {
      fs::create_directories(path_);
    }
    ~Root() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path path_;
  } root;
  test::BackupWorld world;
  test::BackupConfigRef config;
  std::vector<RestoreFileSelection> selections;
  bool restic_ok = false;
};

DataSet& data_set() {
  static DataSet data;
  return data;
}

// Which part of the data set a benchmark restores.
enum Part : std::int64_t { kWholeDataSet, kBigFileOnly };

std::uint64_t part_bytes(std::int64_t part) { return part == kBigFileOnly ? kBigFile : kDataSetBytes; }

const char* part_name(std::int64_t part) {
  return part == kBigFileOnly ? "the 1 GiB file alone" : "1 GiB + 64 x 1 MiB";
}

// The median time of each row, [ours, restic][part], for the ratio lines.
double median_seconds[2][2] = {};

// Mean throughput over the iterations, the median time and the highest peak.
struct Figures {
  std::vector<double> times;
  std::uint64_t peak_kib = 0;

  void add(benchmark::State& state, double s, std::uint64_t peak) {
    state.SetIterationTime(s);
    times.push_back(s);
    peak_kib = std::max(peak_kib, peak);
  }
  void report(benchmark::State& state, bool restic) {
    if (times.empty()) return;
    double seconds = 0;
    for (double t : times) seconds += t;
    state.counters["MB/s"] =
        static_cast<double>(part_bytes(state.range(0))) * static_cast<double>(times.size()) / 1e6 / seconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    std::ranges::sort(times);
    median_seconds[restic ? 1 : 0][state.range(0)] = times[times.size() / 2];
  }
};

void BM_RestoreVaultmere(benchmark::State& state) {
  auto& data = data_set();
  auto selections = data.selections;
  if (state.range(0) == kBigFileOnly)
    std::erase_if(selections, [](const auto& s) { return !s.file_path.ends_with("/big.bin"); });
  Figures figures;
  for (auto _ : state) {
    fs::remove_all(data.target());
    reset_peak_rss();
    auto start = std::chrono::steady_clock::now();
    auto records = data.world.restore(data.config, selections,
                                      {api::RestoreDestination::Kind::CustomPath, data.target().string(), {}});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (records.empty() || test::record_name(records.back()) != "Completed") {
      state.SkipWithError("the restore did not complete");
      return;
    }
    figures.add(state, seconds, status_kib("VmHWM:"));
  }
  figures.report(state, false);
  fs::remove_all(data.target());
}

void BM_RestoreRestic(benchmark::State& state) {
  auto& data = data_set();
  if (!data.restic_ok) {
    state.SkipWithError("restic could not back the data set up (is restic installed?)");
    return;
  }
  std::vector<std::string> command = {
      "restic", "restore", "latest", "--repo", data.repo(), "--target", data.target().string()};
  if (state.range(0) == kBigFileOnly)
    command.insert(command.end(), {"--include", (data.source() / "big.bin").string()});
  Figures figures;
  for (auto _ : state) {
    fs::remove_all(data.target());
    auto run = run_quietly(command);
    if (run.status != 0) {
      state.SkipWithError("restic restore failed");
      return;
    }
    figures.add(state, run.seconds, run.peak_rss_kib);
  }
  // Ours syncs every restored file before it counts as restored; restic leaves them to the
  // kernel's write-back.
  state.SetLabel("restic does not sync restored files");
  figures.report(state, true);
  fs::remove_all(data.target());
}

void parts(benchmark::internal::Benchmark* b) {
  b->ArgName("big_file_only")->Arg(kWholeDataSet)->Arg(kBigFileOnly);
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
}
BENCHMARK(BM_RestoreVaultmere)->Apply(parts);
BENCHMARK(BM_RestoreRestic)->Apply(parts);

}  // namespace
}  // namespace vm

int main(int argc, char** argv) {
  // The restore logs a record per chunk at Debug; the figures are the point here.
  vm::log::add_sink(vm::log::make_stderr_sink(), vm::log::Filter(vm::log::Level::Warn));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (std::int64_t part : {vm::kWholeDataSet, vm::kBigFileOnly}) {
    double ours = vm::median_seconds[0][part];
    double restic = vm::median_seconds[1][part];
    if (ours > 0 && restic > 0)
      std::printf("restore %s, ours / restic: %.2f (median %.2f s against %.2f s; ours synced)\n", vm::part_name(part),
                  ours / restic, ours, restic);
  }
  benchmark::Shutdown();
  return 0;
}
