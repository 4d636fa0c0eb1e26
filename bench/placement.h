#pragma once
// Where a bench's measured processes run and how they are measured, shared by the backup and
// restore benches.
//
// VAULTMERE_BENCH_CPUS=<list> ("11-14", "11,12") puts every measured process (ours and
// restic's in its turn) on those cores, and this process, with the service double's threads,
// on the others: VAULTMERE_BENCH_DOUBLE_CPUS=<list> when given, else the cores this process
// was started on less the measured ones, else (when that leaves none) every online core less
// them. On the same cores the double's processor time would be taken from the measured
// process's, and a person's service runs elsewhere.
//
// A measured process is measured alone: its peak memory is its own VmHWM (a spawned child's
// rusage counts this process's peak too, since the child shares its parent's memory until it
// runs its program), its processor time is its own rusage, and the steal is read over the
// cores it ran on.
//
// VAULTMERE_BENCH_ATTACH=<command> runs a command beside each measured process once it has
// started, with "{pid}" replaced by its process id and "{name}" by the row and round it
// belongs to (e.g. "perf stat -e context-switches -p {pid} -o /tmp/{name}.txt"), on the
// double's cores; the bench waits for it after the measured process has ended.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vm::bench {

// Processor numbers in ascending order, without repeats.
struct CpuList {
  std::vector<int> cpus;

  bool empty() const { return cpus.empty(); }
  std::size_t size() const { return cpus.size(); }
  bool contains(int c) const { return std::ranges::binary_search(cpus, c); }
  // The first `n` of the list.
  CpuList first(std::size_t n) const {
    return {std::vector<int>(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(std::min(n, cpus.size())))};
  }
  CpuList without(const CpuList& other) const {
    CpuList out;
    for (int c : cpus)
      if (!other.contains(c)) out.cpus.push_back(c);
    return out;
  }
  // As taskset writes it: "11-14", "3,5,7-8".
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < cpus.size();) {
      std::size_t j = i;
      while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
      if (!out.empty()) out += ',';
      out += std::to_string(cpus[i]);
      if (j > i) out += '-' + std::to_string(cpus[j]);
      i = j + 1;
    }
    return out.empty() ? "none" : out;
  }
  cpu_set_t set() const {
    cpu_set_t s;
    CPU_ZERO(&s);
    for (int c : cpus) CPU_SET(c, &s);
    return s;
  }
};

// "11-14", "0,2,4-5"; nothing for a malformed or empty list.
inline std::optional<CpuList> parse_cpu_list(std::string_view text) {
  CpuList list;
  while (!text.empty()) {
    const std::size_t comma = std::min(text.find(','), text.size());
    const std::string_view part = text.substr(0, comma);
    text.remove_prefix(std::min(comma + 1, text.size()));
    const std::size_t dash = part.find('-');
    auto number = [](std::string_view s) -> std::optional<int> {
      if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      const int n = std::stoi(std::string(s));
      return n < CPU_SETSIZE ? std::optional<int>(n) : std::nullopt;
    };
    auto lo = number(part.substr(0, dash));
    auto hi = dash == std::string_view::npos ? lo : number(part.substr(dash + 1));
    if (!lo || !hi || *hi < *lo) return std::nullopt;
    for (int c = *lo; c <= *hi; ++c) list.cpus.push_back(c);
  }
  std::ranges::sort(list.cpus);
  list.cpus.erase(std::unique(list.cpus.begin(), list.cpus.end()), list.cpus.end());
  if (list.empty()) return std::nullopt;
  return list;
}

inline CpuList of_set(const cpu_set_t& s) {
  CpuList out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &s)) out.cpus.push_back(c);
  return out;
}

inline CpuList thread_cpus() {
  cpu_set_t s;
  CPU_ZERO(&s);
  (void)::sched_getaffinity(0, sizeof s, &s);
  return of_set(s);
}

inline CpuList online_cpus() {
  std::ifstream in("/sys/devices/system/cpu/online");
  std::string line;
  if (std::getline(in, line))
    if (auto list = parse_cpu_list(line)) return *list;
  CpuList all;
  for (unsigned c = 0; c < std::max(1u, std::thread::hardware_concurrency()); ++c)
    all.cpus.push_back(static_cast<int>(c));
  return all;
}

// The cores every thread of this process may run on when the bench starts (read before any
// placement changes them).
inline const CpuList& start_cpus() {
  static const CpuList cpus = thread_cpus();
  return cpus;
}

// Sets every thread of this process to `cpus`; threads made later inherit their maker's.
inline void pin_all_threads(const CpuList& cpus) {
  const cpu_set_t s = cpus.set();
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    if (tid > 0) (void)::sched_setaffinity(tid, sizeof s, &s);
  }
}

// Where a row runs: the measured process's cores and this process's (the double's); both empty
// for a row that is not pinned.
struct Placement {
  CpuList measured;
  CpuList others;

  bool pinned() const { return !measured.empty(); }
  // "cpus=11-12 double=13-14", or "unpinned".
  std::string label() const {
    return pinned() ? "cpus=" + measured.text() + " double=" + others.text() : std::string("unpinned");
  }
  // For a row name: "/cpus:2", or nothing.
  std::string suffix() const { return pinned() ? "/cpus:" + std::to_string(measured.size()) : std::string(); }
};

inline std::optional<CpuList> env_cpu_list(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  auto list = parse_cpu_list(text);
  if (!list) std::fprintf(stderr, "%s=%s is not a list of cores (e.g. 11-14); ignored\n", name, text);
  return list;
}

// The placement of `measured`: the double on VAULTMERE_BENCH_DOUBLE_CPUS less the measured
// cores, else on the cores left of the bench's start, else on the online ones left.
inline Placement place(const CpuList& measured) {
  if (measured.empty()) return {};
  CpuList others;
  if (auto given = env_cpu_list("VAULTMERE_BENCH_DOUBLE_CPUS")) others = given->without(measured);
  if (others.empty()) others = start_cpus().without(measured);
  if (others.empty()) others = online_cpus().without(measured);
  return {measured, others};
}

// The placement VAULTMERE_BENCH_CPUS names, or an unpinned one.
inline Placement placement_from_env() {
  auto cpus = env_cpu_list("VAULTMERE_BENCH_CPUS");
  return cpus ? place(*cpus) : Placement{};
}

// For the length of a row: this process's threads on the double's cores. Back to the start's
// cores after.
class PlacedRow {
 public:
  explicit PlacedRow(const Placement& p) : pinned_(p.pinned() && !p.others.empty()) {
    if (pinned_) pin_all_threads(p.others);
  }
  ~PlacedRow() {
    if (pinned_) pin_all_threads(start_cpus());
  }
  PlacedRow(const PlacedRow&) = delete;
  PlacedRow& operator=(const PlacedRow&) = delete;

 private:
  bool pinned_;
};

// Runs `spawn` with the calling thread on the measured cores, so that the child it starts
// begins there (a child inherits its maker's mask, and so do all of its threads).
template <class Spawn>
auto spawn_placed(const Placement& p, Spawn spawn) {
  if (!p.pinned()) return spawn();
  cpu_set_t before;
  CPU_ZERO(&before);
  (void)::sched_getaffinity(0, sizeof before, &before);
  const cpu_set_t measured = p.measured.set();
  (void)::sched_setaffinity(0, sizeof measured, &measured);
  struct Restore {
    cpu_set_t s;
    ~Restore() { (void)::sched_setaffinity(0, sizeof s, &s); }
  } restore{before};
  return spawn();
}

// The peak resident memory of a running process, read from /proc until it has gone.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid)
      : thread_([this, path = "/proc/" + std::to_string(pid) + "/status"](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::ifstream status(path);
            bool seen = false;
            for (std::string line; std::getline(status, line);)
              if (line.starts_with("VmHWM:")) {
                peak_ = std::max(peak_.load(), std::stol(line.substr(6)));
                seen = true;
              }
            if (!seen) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  long kib() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

// The processor time from /proc/stat, in clock ticks: busy (user, nice, system, interrupts)
// and stolen, the time the hypervisor gave this machine's processors to other guests. On a
// shared host steal can exceed busy, and a run that keeps more processors busy loses more of
// its wall time to it: the ratios of such a run say more of the host than of the programs.
struct ProcessorTicks {
  unsigned long long busy = 0, steal = 0;
};

// Over the whole machine, or over `cpus` alone (the cores a pinned row measures on).
inline ProcessorTicks processor_ticks(const CpuList* cpus = nullptr) {
  ProcessorTicks t;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu")) break;
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    const bool all = line.starts_with("cpu ");
    if (all ? std::sscanf(line.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                          &iowait, &irq, &softirq, &steal) != 8
            : std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system,
                          &idle, &iowait, &irq, &softirq, &steal) != 9)
      continue;
    if (cpus ? (!all && cpus->contains(cpu)) : all) {
      t.busy += user + nice + system + irq + softirq;
      t.steal += steal;
    }
  }
  return t;
}

// The ticks stolen between `before` and `after` over the busy ones (0 when none were busy).
inline double steal_share(const ProcessorTicks& before, const ProcessorTicks& after) {
  if (after.busy <= before.busy) return 0;
  return static_cast<double>(after.steal - before.steal) / static_cast<double>(after.busy - before.busy);
}

// The steal over a stretch of a row, on the row's measured cores when it is pinned.
class StealWatch {
 public:
  explicit StealWatch(const Placement& p) : cpus_(p.pinned() ? std::optional(p.measured) : std::nullopt) {
    before_ = processor_ticks(cpus_ ? &*cpus_ : nullptr);
  }
  double share() const { return steal_share(before_, processor_ticks(cpus_ ? &*cpus_ : nullptr)); }

 private:
  std::optional<CpuList> cpus_;
  ProcessorTicks before_;
};

inline double load_average() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

inline bool attaching() {
  const char* command = std::getenv("VAULTMERE_BENCH_ATTACH");
  return command && *command;
}

// Called first in a bench's main: a child process of the bench stops itself while it has one
// thread, so that perf attaches to it whole. Attached lets it go on. (perf -p lists a
// process's threads and gives up when one of them ends before it is opened, and our backup
// starts and ends threads from its first milliseconds.)
inline void stop_for_attach(int argc, char** argv) {
  if (!attaching()) return;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--vaultmere-child=")) ::raise(SIGSTOP);
}

// Waits until `pid` has stopped itself (stop_for_attach), at most a few seconds.
inline void wait_until_stopped(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in(path);
    std::string stat;
    if (!std::getline(in, stat)) return;
    const std::size_t end = stat.rfind(')');
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// VAULTMERE_BENCH_ATTACH's command for one measured process, started through the shell on this
// process's cores and waited for when the object goes. A child of this program (`stopped`) has
// stopped itself and is let go on once the command has had time to attach.
class Attached {
 public:
  Attached(pid_t pid, const std::string& name, bool stopped = false) {
    if (!attaching()) return;
    if (stopped) wait_until_stopped(pid);
    const char* templ = std::getenv("VAULTMERE_BENCH_ATTACH");
    std::string command = templ;
    auto replace = [&](std::string_view key, const std::string& value) {
      for (std::size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), value);
    };
    replace("{pid}", std::to_string(pid));
    replace("{name}", name);
    char sh[] = "/bin/sh", c[] = "-c";
    char* argv[] = {sh, c, command.data(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // perf needs a moment to attach before the process it watches gets far.
    std::this_thread::sleep_for(std::chrono::milliseconds(stopped ? 500 : 100));
    if (stopped) ::kill(pid, SIGCONT);
  }
  ~Attached() {
    if (pid_ <= 0) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  pid_t pid_ = -1;
};

// A row's name for VAULTMERE_BENCH_ATTACH's "{name}": letters, digits, '-' and '_' only.
inline std::string file_name_of(std::string_view row) {
  std::string out;
  for (char ch : row) out += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') ? ch : '_';
  return out;
}

// Marks `folder` as the top of a tree for ext4, which then places each folder made in it in a
// block group of its own choosing (as it places those under the root) rather than beside the
// last one: without a journal ext4 skips the inodes freed in the last minutes near a new file,
// and a run into a folder beside thousands just freed walks past them. Elsewhere nothing changes.
inline void mark_top_folder(const std::filesystem::path& folder) {
  if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_TOPDIR_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
}

// Gives the page cache pages this machine has written lately, enough for a run that writes
// `bytes` (an eighth more, and 64 MiB for its index and logs), by writing a file of that size
// beside `folder` and removing it, so that a measured run's writes land on them.
// A virtual machine that reports its free memory to its host gets those pages back unbacked
// some seconds later, and the first write into each then costs a fault in the host: 1 GiB
// written into the page cache took 3 s here against 0.25 s into pages freed a moment before.
// Which side of a pair got which kind depended on what ran just before it; a person's
// computer has no such cost. At most 2 GiB, which stays below the share of memory at which
// the kernel starts writing dirty pages out (the rest of a larger run's writes lands on
// whatever pages there are, for both sides alike). VAULTMERE_BENCH_WARM=0 leaves it out.
inline void warm_page_cache(const std::filesystem::path& folder, std::uint64_t bytes) {
  if (const char* env = std::getenv("VAULTMERE_BENCH_WARM"); env && std::string_view(env) == "0") return;
  bytes = std::min<std::uint64_t>(bytes + bytes / 8 + (64 << 20), std::uint64_t{2} << 30);
  const std::filesystem::path scratch = folder / ".warm-page-cache";
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(1 << 20, 1);
  for (std::uint64_t done = 0; done < bytes;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  ::unlink(scratch.c_str());
}

// The median and the spread of a row's rounds.
struct Spread {
  double median = 0, low = 0, high = 0;
};
inline Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// A ratio as its line prints it, two decimals rounded away from the target: up against an
// upper bound ("<= 0.6": 0.603 is 0.61, not 0.60), down against a lower one.
inline double ratio_for_target(double ratio, bool upper_bound) {
  return upper_bound ? std::ceil(ratio * 100 - 1e-9) / 100 : std::floor(ratio * 100 + 1e-9) / 100;
}

}  // namespace vm::bench
