// Restores from a local-folder storage, against the service double on loopback, beside
// `restic restore` of the same data from a local restic repository, rounds of ours and
// restic's taken in turn:
//   - a data set of about 1 GiB (one 1 GiB file and 64 files of 1 MiB, pseudo-random and so
//     incompressible), backed up as the backup pipeline stores chunks;
//   - the 1 GiB file alone (part:1);
//   - the standard set of the backup bench (about 1 GiB in 6,171 files, most of them small;
//     part:2), backed up by the backup job itself: a restore's cost per file.
// Ours runs in a child process of its own, so that its figures are its own and not the
// double's (whose threads stay in this process); restic is spawned and measured the same way.
// Both read their storage from the page cache and write each round into a fresh folder (a
// folder written again after a removal made ext4 walk past the inodes just freed: three
// rounds into one folder took 13.1, 16.9 and 22.4 s), and the standard set's restored files
// stay until the end for the same reason; ours syncs every file before renaming it into
// place, restic does not sync. Other work that removes thousands of files on the same file
// system in the minutes before a row slows its file creations the same way.
//
// Figures of each row, medians over the rounds (VAULTMERE_BENCH_ROUNDS, default 3) with the
// wall times' spread: MB/s and files/s of restored data, processor time a file (ours without
// the double; the double's beside it), peak resident memory (each process's own VmHWM), the
// steal, and where the processes ran. VAULTMERE_BENCH_CPUS and VAULTMERE_BENCH_ATTACH place
// and watch the measured processes as in the backup bench (placement.h). At the end, for each
// row, the ratio of the median times, ours / restic.
//
// The data, storage and repositories live under $VAULTMERE_BENCH_DIR (default /tmp), about
// 12 GiB while the benchmark runs; the standard set is read from the benches' cache
// (data_sets.h), generated there when missing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api_types/json/codec.h"
#include "applications/restore/restore_job.h"
#include "data_sets.h"
#include "log/log.h"
#include "placement.h"
#include "runtime/detached.h"
#include "runtime/large_blocks.h"
#include "support/backup/backup_world.h"
#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"

extern char** environ;

namespace vm {
namespace {

namespace fs = std::filesystem;
using bench::Placement;

constexpr std::uint64_t kBigFile = 1ull << 30;
constexpr int kSmallFiles = 64;
constexpr std::uint64_t kSmallFile = 1ull << 20;
constexpr const char* kResticPassword = "restore-benchmark";

// A restore job in a child process: the session and keys of the world's setup, the
// configuration, the target folder and a file of selections, one a line ("{version id}\t{size}
// \t{version}\t{path}"). Writes one line at the end: "records=N failed=M last=NAME", then the
// first failure's record when there was one.
int run_restore_child(const std::string& input) {
  return_large_blocks_when_freed();
  auto session = test::open_child_session(input);
  if (!session) return 3;
  auto& v = session->values;
  std::vector<RestoreFileSelection> selections;
  std::ifstream in(v["selections"]);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, size, version, path;
    if (!std::getline(fields, id, '\t') || !std::getline(fields, size, '\t') || !std::getline(fields, version, '\t') ||
        !std::getline(fields, path))
      return 4;
    selections.push_back({path, *Uuid::parse_hyphenated(id), std::stoll(size),
                          static_cast<std::uint32_t>(std::stoul(version)), std::nullopt});
  }
  auto progress =
      start_restore_job(std::move(session->services), std::move(session->dek), *Uuid::parse_hyphenated(v["config"]),
                        std::move(selections), {api::RestoreDestination::Kind::CustomPath, v["target"], {}},
                        api::OverwriteBehavior::Overwrite);
  std::size_t records = 0, failed = 0;
  std::string last, first_failure;
  while (auto record = progress.receive()) {
    ++records;
    last = test::record_name(*record);
    if (last == "Failed" && failed++ == 0) first_failure = json::to_json(*record);
  }
  wait_for_detached_tasks(std::chrono::seconds(30));
  std::cout << "records=" << records << " failed=" << failed << " last=" << last << "\n" << first_failure << std::endl;
  return 0;
}
const test::ChildRole kRestoreChild("restore", run_restore_child);

// Which part of the data a row restores.
enum Part : std::int64_t { kWholeDataSet, kBigFileOnly, kStandardSet };
constexpr Part kParts[] = {kWholeDataSet, kBigFileOnly, kStandardSet};

const char* part_name(std::int64_t part) {
  switch (part) {
    case kBigFileOnly:
      return "the 1 GiB file alone";
    case kStandardSet:
      return "the standard set";
    default:
      return "1 GiB + 64 x 1 MiB";
  }
}

int rounds() {
  const char* r = std::getenv("VAULTMERE_BENCH_ROUNDS");
  return r ? std::max(1, std::atoi(r)) : 3;
}

// One restore's figures.
struct Run {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;
  double double_cpu_seconds = 0;
  long peak_rss_kib = 0;
  double steal = 0;
};

double own_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return test::cpu_seconds_of(usage);
}

// The backed-up data: the large set by the test helper, the standard set by the backup job,
// each also by restic.
class Data {
 public:
  Data() : root_(base() / ("vaultmere-restore-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(root_ / "restores");
    bench::mark_top_folder(root_ / "restores");
    test::write_random_file(source() / "big.bin", kBigFile, 1);
    for (int i = 0; i < kSmallFiles; ++i)
      test::write_random_file(source() / "small" / ("file-" + std::to_string(i) + ".bin"), kSmallFile, 100 + i);
    fs::create_directories(root_ / "storage");
    auto storage = world_.add_local_storage(root_ / "storage");
    config_ = {world_.add_config(storage, source().string()), storage, source().string()};
    selections_[kWholeDataSet] = world_.back_up_tree(config_);
    for (const auto& s : selections_[kWholeDataSet])
      if (s.file_path.ends_with("/big.bin")) selections_[kBigFileOnly].push_back(s);

    const bench::DataSet& standard = bench::standard_set();
    fs::create_directories(root_ / "standard-storage");
    auto standard_storage = world_.add_local_storage(root_ / "standard-storage");
    standard_config_ = {world_.add_config(standard_storage, standard.root.string()), standard_storage,
                        standard.root.string()};
    auto records = world_.run_backup(standard_config_);
    if (records.empty() || !records.back().is<api::BackupResult::CleanupCompleted>())
      std::fprintf(stderr, "the standard set's backup did not complete\n");
    selections_[kStandardSet] = world_.backed_up(standard_config_);
    files_[kStandardSet] = standard.files;
    bytes_[kStandardSet] = standard.bytes;
    files_[kWholeDataSet] = kSmallFiles + 1;
    bytes_[kWholeDataSet] = kBigFile + kSmallFiles * kSmallFile;
    files_[kBigFileOnly] = 1;
    bytes_[kBigFileOnly] = kBigFile;
    for (Part part : kParts) {
      std::ofstream out(selections_file(part));
      for (const auto& s : selections_[part])
        out << s.version_id.to_string() << '\t' << s.size << '\t' << s.version << '\t' << s.file_path << '\n';
    }
    restic_ok_ = run_restic({"init", "--repo", repo(kWholeDataSet)}).ok &&
                 run_restic({"backup", "--repo", repo(kWholeDataSet), source().string()}).ok &&
                 run_restic({"init", "--repo", repo(kStandardSet)}).ok &&
                 run_restic({"backup", "--repo", repo(kStandardSet), standard.root.string()}).ok;
    // Counted only: the kept log grows with every request of every round.
    world_.service().http().keep_log(false);
  }
  ~Data() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  bool restic_ok() const { return restic_ok_; }
  std::uint64_t files(Part part) const { return files_.at(part); }
  std::uint64_t bytes(Part part) const { return bytes_.at(part); }
  std::size_t selected(Part part) const { return selections_.at(part).size(); }

  // A folder not used before, in a part of the disk of its own.
  fs::path fresh_target(const std::string& who) {
    return root_ / "restores" / (who + "-" + std::to_string(++targets_));
  }

  Run ours(Part part, const Placement& placement, const std::string& name) {
    const fs::path target = fresh_target("ours");
    std::string input = world_.setup().child_input(config_of(part).config_id) + "target=" + target.string() +
                        "\nselections=" + selections_file(part).string() + "\n";
    Run run;
    warm(part);
    const bench::StealWatch steal(placement);
    const double own_before = own_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto child = bench::spawn_placed(placement, [&] { return test::ChildProcess::start("restore", input); });
    bench::PeakRss peak(child.pid());
    std::optional<bench::Attached> attached(std::in_place, child.pid(), bench::file_name_of(name + "-ours"), true);
    std::string summary, failure;
    if (auto line = child.read_line()) summary = *line;
    if (auto line = child.read_line()) failure = *line;
    while (child.read_line()) {
    }
    run.peak_rss_kib = peak.kib();
    const int status = child.wait();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    attached.reset();
    run.cpu_seconds = child.cpu_seconds();
    run.double_cpu_seconds = own_cpu_seconds() - own_before;
    run.steal = steal.share();
    run.ok = status == 0 && summary.find(" failed=0 last=Completed") != std::string::npos;
    if (!run.ok) std::fprintf(stderr, "our restore ended with %d: %s %s\n", status, summary.c_str(), failure.c_str());
    done_with(part, target);
    return run;
  }

  Run restic(Part part, const Placement& placement, const std::string& name) {
    const fs::path target = fresh_target("restic");
    std::vector<std::string> args = {"restore", "latest", "--repo", repo(part), "--target", target.string()};
    if (part == kBigFileOnly) args.insert(args.end(), {"--include", (source() / "big.bin").string()});
    warm(part);
    const bench::StealWatch steal(placement);
    Run run = run_restic(std::move(args), &placement, name + "-restic");
    run.steal = steal.share();
    done_with(part, target);
    return run;
  }

 private:
  static fs::path base() {
    const char* dir = std::getenv("VAULTMERE_BENCH_DIR");
    return dir ? fs::path(dir) : fs::temp_directory_path();
  }
  fs::path source() const { return root_ / "source"; }
  // Both sides write the part's bytes into pages of the same kind (see warm_page_cache).
  void warm(Part part) const { bench::warm_page_cache(root_, bytes(part)); }
  std::string repo(Part part) const {
    return (root_ / (part == kStandardSet ? "restic-standard" : "restic-repo")).string();
  }
  fs::path selections_file(Part part) const { return root_ / ("selections-" + std::to_string(part)); }
  const test::BackupConfigRef& config_of(Part part) const { return part == kStandardSet ? standard_config_ : config_; }
  // A restored gigabyte goes at once; the standard set's thousands of files stay until the
  // bench ends: ext4 without a journal skips inodes freed in the last minutes, and a round
  // after such a removal spent a third of its processor time in its creations walking past
  // the inodes of the round before (recently_deleted, 31% of our samples).
  static void done_with(Part part, const fs::path& target) {
    if (part == kStandardSet) return;
    std::error_code ignored;
    fs::remove_all(target, ignored);
  }

  // restic with the password in its environment and its output discarded; its own peak
  // memory (VmHWM), not its rusage's, which counts this process's peak too.
  static Run run_restic(std::vector<std::string> args, const Placement* placement = nullptr,
                        const std::string& name = "") {
    args.insert(args.begin(), "restic");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("RESTIC_PASSWORD", kResticPassword, 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    Run run;
    const Placement unpinned;
    if (bench::spawn_placed(placement ? *placement : unpinned, [&] {
          return posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        }) == 0) {
      bench::PeakRss peak(pid);
      std::optional<bench::Attached> attached;
      if (placement) attached.emplace(pid, bench::file_name_of(name));
      int status = -1;
      struct rusage usage {};
      while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      run.peak_rss_kib = peak.kib();
      run.cpu_seconds = test::cpu_seconds_of(usage);
      run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }

  fs::path root_;
  test::BackupWorld world_;
  test::BackupConfigRef config_, standard_config_;
  std::map<Part, std::vector<RestoreFileSelection>> selections_;
  std::map<Part, std::uint64_t> files_, bytes_;
  bool restic_ok_ = false;
  int targets_ = 0;
};

Data& data() {
  static Data d;
  return d;
}

// A side's rounds: their medians and spread.
struct Rounds {
  std::vector<Run> runs;
  bool failed = false;

  bench::Spread seconds() const { return of(&Run::seconds); }
  double median(double Run::*field) const { return of(field).median; }
  long peak_kib() const { return static_cast<long>(of(&Run::peak_rss_kib).median); }

 private:
  template <class Field>
  bench::Spread of(Field field) const {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(static_cast<double>(r.*field));
    return bench::spread_of(std::move(v));
  }
};

struct Pair {
  Rounds ours, restic;
  std::string placement;
};
std::map<Part, Pair> pairs;

const Placement& placement() {
  static const Placement p = bench::placement_from_env();
  return p;
}

// Rounds of ours and restic's in turn (ours, restic, ours, ...), so that both see the same
// load.
Pair& measure(Part part) {
  if (auto it = pairs.find(part); it != pairs.end()) return it->second;
  Data& d = data();
  Pair& pair = pairs[part];
  pair.placement = placement().label();
  const bench::PlacedRow placed(placement());
  for (int i = 0; i < rounds(); ++i) {
    const std::string name = "restore_" + std::to_string(part) + "_r" + std::to_string(i + 1);
    if (!pair.ours.failed) {
      Run r = d.ours(part, placement(), name);
      (r.ok ? pair.ours.runs.push_back(r) : void(pair.ours.failed = true));
    }
    if (d.restic_ok() && !pair.restic.failed) {
      Run r = d.restic(part, placement(), name);
      (r.ok ? pair.restic.runs.push_back(r) : void(pair.restic.failed = true));
    }
  }
  return pair;
}

void report(benchmark::State& state, Part part, const Rounds& rounds, bool restic) {
  const Data& d = data();
  const bench::Spread s = rounds.seconds();
  for (auto _ : state) state.SetIterationTime(std::max(s.median, 1e-9));
  const double files = static_cast<double>(d.files(part));
  state.counters["MB/s"] = static_cast<double>(d.bytes(part)) / 1e6 / s.median;
  state.counters["files/s"] = files / s.median;
  state.counters["s_low"] = s.low;
  state.counters["s_high"] = s.high;
  state.counters["CPU_ms/file"] = 1e3 * rounds.median(&Run::cpu_seconds) / files;
  if (!restic) state.counters["double_CPU_ms/file"] = 1e3 * rounds.median(&Run::double_cpu_seconds) / files;
  state.counters["peak_RSS_MiB"] = static_cast<double>(rounds.peak_kib()) / 1024.0;
  state.counters["steal_%"] = 100 * rounds.median(&Run::steal);
  // Ours syncs every restored file before it counts as restored; restic leaves them to the
  // kernel's write-back.
  state.SetLabel(std::string(part_name(part)) + ", " + pairs[part].placement +
                 (restic ? ", restic does not sync restored files" : ""));
}

void BM_RestoreVaultmere(benchmark::State& state) {
  const Part part = static_cast<Part>(state.range(0));
  const Rounds& ours = measure(part).ours;
  if (ours.runs.empty()) {
    state.SkipWithError("the restore did not complete");
    return;
  }
  report(state, part, ours, false);
}

void BM_RestoreRestic(benchmark::State& state) {
  const Part part = static_cast<Part>(state.range(0));
  if (!data().restic_ok()) {
    state.SkipWithError("restic could not back the data up (is restic installed?)");
    return;
  }
  const Rounds& restic = measure(part).restic;
  if (restic.runs.empty()) {
    state.SkipWithError("restic restore failed");
    return;
  }
  report(state, part, restic, true);
}

void parts(benchmark::internal::Benchmark* b) {
  b->ArgName("part")->Arg(kWholeDataSet)->Arg(kBigFileOnly)->Arg(kStandardSet);
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}
BENCHMARK(BM_RestoreVaultmere)->Apply(parts);
BENCHMARK(BM_RestoreRestic)->Apply(parts);

void print_ratios() {
  std::printf("\nrestores, ours / restic (medians of %d round(s), their spread, the steal; ours synced)\n", rounds());
  for (Part part : kParts) {
    auto it = pairs.find(part);
    if (it == pairs.end() || it->second.ours.runs.empty() || it->second.restic.runs.empty()) continue;
    const Rounds &a = it->second.ours, &b = it->second.restic;
    const bench::Spread x = a.seconds(), y = b.seconds();
    const double files = static_cast<double>(data().files(part));
    std::printf(
        "restore %-22s %7.2f s / %7.2f s = %5.2f  (target <= 1.0)  rounds %.2f-%.2f / %.2f-%.2f s, "
        "steal %.1f%% / %.1f%%, %s\n",
        part_name(part), x.median, y.median, bench::ratio_for_target(x.median / y.median, true), x.low, x.high, y.low,
        y.high, 100 * a.median(&Run::steal), 100 * b.median(&Run::steal), it->second.placement.c_str());
    std::printf("  CPU/file %.3f ms (double %.3f) / %.3f ms; peak RSS %.1f / %.1f MiB; %zu files selected\n",
                1e3 * a.median(&Run::cpu_seconds) / files, 1e3 * a.median(&Run::double_cpu_seconds) / files,
                1e3 * b.median(&Run::cpu_seconds) / files, static_cast<double>(a.peak_kib()) / 1024.0,
                static_cast<double>(b.peak_kib()) / 1024.0, data().selected(part));
  }
}

}  // namespace
}  // namespace vm

int main(int argc, char** argv) {
  vm::bench::stop_for_attach(argc, argv);
  if (auto status = vm::test::run_child_if_asked(argc, argv)) return *status;
  (void)vm::bench::start_cpus();
  // The restore logs a record per chunk at Debug; the figures are the point here.
  vm::log::add_sink(vm::log::make_stderr_sink(), vm::log::Filter(vm::log::Level::Warn));
  benchmark::Initialize(&argc, argv);
  std::printf("load average at the start: %.2f; rows placed: %s\n", vm::bench::load_average(),
              vm::placement().label().c_str());
  const vm::bench::ProcessorTicks ticks_at_start = vm::bench::processor_ticks();
  benchmark::RunSpecifiedBenchmarks();
  const vm::bench::ProcessorTicks end = vm::bench::processor_ticks();
  std::printf("load average at the end: %.2f; processor time stolen by the host during the run: %.0f%%\n",
              vm::bench::load_average(), 100 * vm::bench::steal_share(ticks_at_start, end));
  vm::print_ratios();
  benchmark::Shutdown();
  return 0;
}
