// Whole backups of a generated data set of about 1 GiB (binary-like files, log-like text,
// random data, thousands of small files; written once into a cache folder), each in a child
// process, with restic beside them in the same run: MB/s, files/s, service calls per file and
// the child's peak RSS.
//   - a first backup to a local-folder storage through the service double on loopback and a
//     re-run without changes, ours (the default: files in flight follow the service) and
//     restic's in turn;
//   - our first backup with 1, 4 and 16 files in flight;
//   - our first backup with the double answering every request 5 ms and 20 ms late (what a
//     real network costs), with 1 and 8 files in flight; the 20 ms pair on the smaller set
//     below (one file at a time it would take a quarter of an hour on the whole set); and
//     the whole set 20 ms late at the default, against the first backup without delay;
//   - one 1 GiB file, to show that memory does not grow with a file's size;
//   - sets chosen by VAULTMERE_BENCH_SCALE (comma-separated; default "10k"): "10k", "50k" and
//     "200k" small files of 1 to 64 KiB (half text, half random), and "mix10g", the mixed
//     set's kinds in about 10 GiB (7,731 files; "mix<N>g" for other sizes): a first backup
//     and a no-change re-run of each, ours and restic's in turn, with the index's bytes per
//     file (our local index; restic's repository index); with VAULTMERE_BENCH_CPUS, each set
//     also on the first 2 and the first 4 of its cores, beside the unpinned rows;
//   - the SFTP pair on the whole set to the loopback sshd of scripts/peers: ours through the
//     SFTP storage, restic to a repository there over sftp with the system's ssh (pinned host
//     key, the key user's key), with the SFTP connections ours opened per file;
//   - ours into a bucket of the S3 peer (a smaller set of the same kinds, about 270 MiB in
//     640 files), with 1 and 8 files in flight and the S3 connections opened per file.
// Each first backup of a pair, ours or restic's, starts with its data set read into the page
// cache. Rows whose peer is missing are skipped with the reason. The load average is printed at
// the start and the end, and the processor time the host stole over the whole run and (steal_%)
// over each pair's runs; VAULTMERE_BENCH_ROUNDS=N repeats each pair of ours and restic's N
// times in turn and reports medians and the rounds' spread. VAULTMERE_BENCH_CPUS=<list> puts
// the measured processes on those cores and the double on others (placement.h); each row
// names where it ran. Each process is measured alone: our backup's processor time and peak
// memory are its own process's, without the double's. Prints figures; asserts nothing.
//
// Every run's folders (storage, index, repository) are made fresh and removed after the
// run, each in a part of the disk of its own (see SpreadFolders): ext4 without a journal
// skips the inodes freed in the last five minutes near a new file's folder, and a run beside
// the thousands that the previous run freed would spend a seventh of its processor time
// walking past them, which a first backup into a new folder does not.
//
//   bench/run backup        (or build/default/bench/bench_backup)
//   eval "$(scripts/peers start /tmp/peers)" first for the peer rows; only some:
//   build/default/bench/bench_backup --benchmark_filter=Sftp
// VAULTMERE_BENCH_CACHE names the cache folder (default ~/.cache/vaultmere-bench).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data_sets.h"
#include "placement.h"
#include "support/backup/backup_setup.h"
#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"
#include "support/storages/s3_peer.h"
#include "support/storages/sftp_peer.h"

extern char** environ;

namespace vm::test {
namespace {

using namespace vm::bench;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const ChildRole kBackupChild("backup", run_backup_child);

// About a quarter of the bytes and a tenth of the files, for the rows that would take too
// long on the whole set: the S3 peer is slow to store many objects, and at 20 ms a service
// request one file at a time would wait a quarter of an hour on the service alone.
void generate_subset(const fs::path& root) { generate(root, {2, 40, 64, 1, 600, 6}); }

void generate_one_large(const fs::path& root) { write_random(root / "one.bin", std::size_t{1} << 30, 500); }

// `count` files of 1 to 64 KiB, 100 to a folder, every other one log-like text and the rest
// random: a backup of many small files spends its time per file, not per byte.
void generate_small_files(const fs::path& root, int count) {
  std::mt19937_64 gen(600);
  for (int i = 0; i < count; ++i) {
    fs::path dir = root / ("folder-" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::size_t size = 1024 + gen() % (63 * 1024 + 1);
    if (i % 2)
      write_text(dir / ("note-" + std::to_string(i) + ".txt"), size, 2000 + static_cast<std::uint64_t>(i));
    else
      write_random(dir / ("blob-" + std::to_string(i) + ".bin"), size, 2000 + static_cast<std::uint64_t>(i));
  }
}

// The mixed set's kinds in about `gib` GiB: its large files scaled up, the same small ones.
void generate_large_mix(const fs::path& root, int gib) {
  generate(root, {8 * gib, 160 * gib, static_cast<std::size_t>(205 * gib), 5 * gib, 6000, 60});
}

// The helpers of the sets named in VAULTMERE_BENCH_SCALE: "10k", "50k", "200k" (small files)
// and "mix<N>g" (a mix of about N GiB, e.g. mix10g); empty when the name is none of them.
std::function<void(const fs::path&)> scale_generator(const std::string& name) {
  if (name.size() > 1 && name.back() == 'k' && name.find_first_not_of("0123456789") == name.size() - 1) {
    int count = std::stoi(name) * 1000;
    return [count](const fs::path& root) { generate_small_files(root, count); };
  }
  if (name.size() > 4 && name.starts_with("mix") && name.back() == 'g' &&
      name.find_first_not_of("0123456789", 3) == name.size() - 1) {
    int gib = std::stoi(name.substr(3));
    return [gib](const fs::path& root) { generate_large_mix(root, gib); };
  }
  return {};
}

struct Figures {
  double seconds = 0;
  long peak_rss_kib = 0;
  std::uint64_t service_calls = 0;
  std::uint64_t sftp_connections = 0;
  std::uint64_t s3_connections = 0;
  std::uint64_t index_bytes = 0;  // the local index after the run (ours), the repository's index (restic's)
  // Processor time of the backup's process, and for ours that of this process over the run:
  // the service double's (and a little of this bench's own reading), which shares the machine.
  double cpu_seconds = 0;
  double double_cpu_seconds = 0;
  // The host's stolen processor time over the run, over the busy: on the measured cores when
  // the row is pinned, else over the machine.
  double steal_share = 0;
  double seconds_low = 0, seconds_high = 0;  // the spread of the rounds' wall times
  std::string placement;                     // where the measured process ran
};

// The row being measured: where its processes run, and the name of the run in hand (for
// VAULTMERE_BENCH_ATTACH).
struct CurrentRow {
  Placement placement;
  std::string run;
};
CurrentRow current;

// A run of `world` named `name`, with the share of processor time the host stole while it ran.
template <class World>
Figures run_watched(World& world, const std::string& name) {
  current.run = name;
  const StealWatch steal(current.placement);
  Figures f = world.run();
  current.run.clear();
  f.steal_share = steal.share();
  f.seconds_low = f.seconds_high = f.seconds;
  f.placement = current.placement.label();
  return f;
}

double own_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds_of(usage);
}
std::map<std::string, Figures> results;

std::uint64_t folder_bytes(const fs::path& root) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

// A folder on the SFTP peer's side, removed when the object goes: the server's files lie on
// this machine, and a run leaves a gigabyte there.
class RemoteFolder {
 public:
  explicit RemoteFolder(const SftpPeer& peer) : path_(fresh_sftp_root(peer)) {}
  ~RemoteFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  RemoteFolder(const RemoteFolder&) = delete;
  RemoteFolder& operator=(const RemoteFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A fresh bucket on the S3 peer, emptied when the object goes (the peer keeps its objects on
// this machine's disk).
class RemoteBucket {
 public:
  explicit RemoteBucket(const S3Peer& peer) : peer_(peer), name_(fresh_s3_bucket_name()) {
    if (!create_s3_bucket(peer, name_)) std::fprintf(stderr, "the S3 peer refused bucket %s\n", name_.c_str());
  }
  ~RemoteBucket() {
    auto bucket = make_s3_adaptor(peer_, name_);
    for (int round = 0; round < 100; ++round) {
      auto keys = bucket->list("");
      if (!keys || keys->empty()) break;
      for (const auto& k : *keys) (void)bucket->remove(k);
    }
  }
  RemoteBucket(const RemoteBucket&) = delete;
  RemoteBucket& operator=(const RemoteBucket&) = delete;
  const std::string& name() const { return name_; }

 private:
  const S3Peer& peer_;
  std::string name_;
};

api::StorageCredentials sftp_credentials(const SftpPeer& peer, const fs::path& root) {
  api::SftpCredentials c{.host = peer.host, .port = peer.port, .username = peer.key_user};
  c.auth.kind = api::SftpAuthConfig::Kind::PrivateKey;
  c.auth.private_key_pem = SecretText(read_file(peer.key_ed25519));
  c.remote_root_path = root.string();
  c.known_host_key = peer.host_key_ed25519;
  return {std::move(c)};
}

// How one of our backups runs: files in flight (0: the product's default), the service
// double's delay before every answer, and the storage: a local folder by default, or a
// fresh folder on the SFTP peer, or a fresh bucket on the S3 peer.
struct Run {
  std::size_t in_flight = 0;
  std::chrono::milliseconds service_delay{0};
  const SftpPeer* sftp = nullptr;
  const S3Peer* s3 = nullptr;
};

// A configuration of `data` backed up by child processes of this program.
class Vaultmere {
 public:
  // The double gets a worker for every connection a backup may keep open (one per file in
  // flight and more), as a real service would serve them: with fewer, the files beyond wait
  // for a kept-alive connection to idle out, and the row measures the double.
  Vaultmere(const DataSet& data, Run run)
      : run_(run), setup_(work_ / "index" / "local_index.db", {.worker_threads = 2 * kMaxFilesInFlight}) {
    Uuid storage;
    if (run.sftp) {
      remote_.emplace(*run.sftp);
      storage = setup_.add_storage(sftp_credentials(*run.sftp, remote_->path()), "SFTP");
    } else if (run.s3) {
      bucket_.emplace(*run.s3);
      storage = setup_.add_storage(
          {api::S3Credentials{run.s3->access_key, SecretText(run.s3->secret), run.s3->region, bucket_->name()}},
          "Bucket");
    } else {
      fs::create_directories(work_ / "store");
      storage = setup_.add_local_storage(work_ / "store");
    }
    config_ = setup_.add_config(data.root, storage);
  }
  Figures run() {
    auto& http = setup_.service().http();
    http.clear_log();
    // Counted only: a run's requests kept whole took the service's process more processor
    // time than its routes, beside the backup under measure.
    http.keep_log(false);
    http.set_request_delay(run_.service_delay);
    const double own_before = own_cpu_seconds();
    auto start = Clock::now();
    // Its records are read only once it ends: written in blocks, not a write a record.
    const std::string input = setup_.child_input(config_, run_.in_flight, run_.s3 != nullptr) + "records=buffered\n";
    auto child = spawn_placed(current.placement, [&] { return ChildProcess::start("backup", input); });
    PeakRss peak(child.pid());
    std::optional<Attached> attached(std::in_place, child.pid(), file_name_of(current.run + "-ours"), true);
    std::string last_record, stats, first_failed;
    std::uint64_t failed_files = 0;
    while (auto line = child.read_line()) {
      (line->starts_with("connections ") ? stats : last_record) = *line;
      // A run with failed files measured less than the whole set.
      if (line->find("\"FileFailed\"") != std::string::npos && failed_files++ == 0) first_failed = *line;
    }
    long peak_kib = peak.kib();
    int status = child.wait();
    std::chrono::duration<double> took = Clock::now() - start;
    attached.reset();
    const double own_during = own_cpu_seconds() - own_before;
    http.set_request_delay(std::chrono::milliseconds(0));
    http.keep_log(true);
    if (status != 0 || last_record.find("Failed") != std::string::npos)
      std::fprintf(stderr, "backup child ended with %d: %s\n", status, last_record.c_str());
    if (failed_files > 0)
      std::fprintf(stderr, "%llu files failed, the first: %s\n", static_cast<unsigned long long>(failed_files),
                   first_failed.c_str());
    Figures f{took.count(), peak_kib, http.requests_seen()};
    f.index_bytes = folder_bytes(work_ / "index");
    f.cpu_seconds = child.cpu_seconds();
    f.double_cpu_seconds = own_during;
    std::sscanf(stats.c_str(), "connections sftp=%" SCNu64 " s3=%" SCNu64, &f.sftp_connections, &f.s3_connections);
    return f;
  }

 private:
  Run run_;
  TempDir work_;
  BackupSetup setup_;
  Uuid config_;
  std::optional<RemoteFolder> remote_;
  std::optional<RemoteBucket> bucket_;
};

// One command line, its wall time and peak RSS.
Figures run_command(std::vector<std::string> args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = -1;
  if (spawn_placed(current.placement,
                   [&] { return posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()); }) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    return {};
  }
  posix_spawn_file_actions_destroy(&actions);
  PeakRss peak(pid);
  // Only the runs measured, not restic's init.
  std::optional<Attached> attached;
  if (!current.run.empty()) attached.emplace(pid, file_name_of(current.run + "-restic"));
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  std::chrono::duration<double> took = Clock::now() - start;
  attached.reset();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed\n", argv[0]);
  Figures f{took.count(), peak.kib(), 0};
  f.cpu_seconds = cpu_seconds_of(usage);
  return f;
}

// The password travels in the environment, never on a command line.
class Restic {
 public:
  explicit Restic(const DataSet& data) : data_(data) { init((work_ / "repo").string()); }

  // A repository on the peer over sftp, through the system's ssh with a configuration of its
  // own: the key user's key alone, and the peer's host key as the only known one, checked
  // strictly.
  Restic(const DataSet& data, const SftpPeer& peer) : data_(data), remote_(std::in_place, peer) {
    std::string public_key = read_file(peer.host_key_ed25519_pub);
    write_file(work_ / "known_hosts", "[" + peer.host + "]:" + std::to_string(peer.port) + " " +
                                          public_key.substr(0, public_key.find('\n')) + "\n");
    write_file(work_ / "ssh_config",
               "Host vaultmere-peer\n"
               "  HostName " +
                   peer.host +
                   "\n"
                   "  Port " +
                   std::to_string(peer.port) +
                   "\n"
                   "  User " +
                   peer.key_user +
                   "\n"
                   "  IdentityFile " +
                   peer.key_ed25519.string() +
                   "\n"
                   "  IdentitiesOnly yes\n"
                   "  UserKnownHostsFile " +
                   (work_ / "known_hosts").string() +
                   "\n"
                   "  GlobalKnownHostsFile /dev/null\n"
                   "  StrictHostKeyChecking yes\n"
                   "  HostKeyAlgorithms ssh-ed25519\n"
                   "  BatchMode yes\n");
    options_ = {"-o", "sftp.command=ssh -F " + (work_ / "ssh_config").string() + " vaultmere-peer -s sftp",
                // The default, named because a pack may overrun it by one blob (at most 8 MiB)
                // and the peer cuts off uploads beyond its file-size limit.
                "--pack-size", std::to_string(kResticPackMiB)};
    init("sftp:vaultmere-peer:" + remote_->path().string());
  }

  Figures run() {
    Figures f = restic({"backup", "--quiet", data_.root.string()});
    if (!remote_) f.index_bytes = folder_bytes(work_ / "repo" / "index");
    return f;
  }

  static constexpr std::uint64_t kResticPackMiB = 16;
  static constexpr std::uint64_t kLargestPackBytes = (kResticPackMiB + 9) << 20;

 private:
  void init(const std::string& repository) {
    env_ = {"RESTIC_PASSWORD=vaultmere-bench", "RESTIC_REPOSITORY=" + repository,
            "RESTIC_CACHE_DIR=" + (work_ / "cache").string()};
    restic({"init", "--quiet"});
  }
  Figures restic(std::vector<std::string> args) const {
    args.insert(args.begin(), options_.begin(), options_.end());
    args.insert(args.begin(), "restic");
    return run_command(std::move(args), env_);
  }

  DataSet data_;
  TempDir work_;
  std::optional<RemoteFolder> remote_;
  std::vector<std::string> env_;
  std::vector<std::string> options_;
};

// Rounds of each pair of ours and restic's, run in turn (ours, restic, ours, restic, ...)
// so that both see the same load; the figures are the medians. VAULTMERE_BENCH_ROUNDS
// (default 1) sets how many.
int rounds() {
  const char* r = std::getenv("VAULTMERE_BENCH_ROUNDS");
  return r ? std::max(1, std::atoi(r)) : 1;
}

Figures median(std::vector<Figures> runs) {
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const auto& f : runs) v.push_back(static_cast<double>(f.*field));
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  Figures m;
  m.seconds = mid(&Figures::seconds);
  m.peak_rss_kib = static_cast<long>(mid(&Figures::peak_rss_kib));
  m.service_calls = static_cast<std::uint64_t>(mid(&Figures::service_calls));
  m.sftp_connections = static_cast<std::uint64_t>(mid(&Figures::sftp_connections));
  m.s3_connections = static_cast<std::uint64_t>(mid(&Figures::s3_connections));
  m.index_bytes = static_cast<std::uint64_t>(mid(&Figures::index_bytes));
  m.cpu_seconds = mid(&Figures::cpu_seconds);
  m.double_cpu_seconds = mid(&Figures::double_cpu_seconds);
  m.steal_share = mid(&Figures::steal_share);
  auto [lo, hi] = std::ranges::minmax(runs, {}, &Figures::seconds);
  m.seconds_low = lo.seconds;
  m.seconds_high = hi.seconds;
  m.placement = runs.empty() ? std::string() : runs.front().placement;
  return m;
}

// Reads every file of `data` once, a few at a time, so that each first backup starts with
// the set in the page cache. This machine's kernel pages out what has not been touched for
// a minute, so without it the first run of a pair read part of a set from the disk and the
// second found it cached: the run that went first paid for the other.
void read_into_cache(const DataSet& data) {
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(data.root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      std::vector<char> buffer(1 << 20);
      for (std::size_t k; (k = next++) < files.size();) {
        int fd = ::open(files[k].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
      }
    });
}

// A first backup of `data` into a fresh world, then a re-run of that world with nothing
// changed, for ours and for restic in turn, `n` rounds. Results under "{name}_first",
// "{name}_rerun", "restic{suffix}_first", "restic{suffix}_rerun".
template <class Ours, class Theirs>
void measure_pair(const std::string& ours, const std::string& theirs, int n, const DataSet& data, Ours make_ours,
                  Theirs make_theirs, bool with_rerun) {
  std::vector<Figures> a_first, a_rerun, b_first, b_rerun;
  for (int i = 0; i < n; ++i) {
    {
      auto world = make_ours();
      read_into_cache(data);
      warm_page_cache(data.root.parent_path(), data.bytes);
      const std::string round = "_r" + std::to_string(i + 1);
      a_first.push_back(run_watched(*world, ours + "_first" + round));
      if (with_rerun) a_rerun.push_back(run_watched(*world, ours + "_rerun" + round));
    }
    {
      auto world = make_theirs();
      read_into_cache(data);
      warm_page_cache(data.root.parent_path(), data.bytes);
      const std::string round = "_r" + std::to_string(i + 1);
      b_first.push_back(run_watched(*world, theirs + "_first" + round));
      if (with_rerun) b_rerun.push_back(run_watched(*world, theirs + "_rerun" + round));
    }
  }
  results[ours + "_first"] = median(a_first);
  results[theirs + "_first"] = median(b_first);
  if (with_rerun) {
    results[ours + "_rerun"] = median(a_rerun);
    results[theirs + "_rerun"] = median(b_rerun);
  }
}

void report(benchmark::State& state, const std::string& name, const DataSet& data) {
  const Figures& f = results[name];
  state.SetIterationTime(std::max(f.seconds, 1e-9));
  state.counters["MB/s"] = static_cast<double>(data.bytes) / 1e6 / f.seconds;
  state.counters["files/s"] = static_cast<double>(data.files) / f.seconds;
  state.counters["calls/file"] = static_cast<double>(f.service_calls) / static_cast<double>(data.files);
  state.counters["peak_RSS_MiB"] = static_cast<double>(f.peak_rss_kib) / 1024.0;
  state.counters["GiB"] = static_cast<double>(data.bytes) / (1 << 30);
  state.counters["CPU_ms/file"] = 1e3 * f.cpu_seconds / static_cast<double>(data.files);
  if (f.double_cpu_seconds > 0)
    state.counters["double_CPU_ms/file"] = 1e3 * f.double_cpu_seconds / static_cast<double>(data.files);
  state.counters["steal_%"] = 100 * f.steal_share;
  if (f.seconds_high > f.seconds_low) {
    state.counters["s_low"] = f.seconds_low;
    state.counters["s_high"] = f.seconds_high;
  }
  if (f.index_bytes)
    state.counters["index_B/file"] = static_cast<double>(f.index_bytes) / static_cast<double>(data.files);
  if (f.sftp_connections)
    state.counters["sftp_conn/file"] = static_cast<double>(f.sftp_connections) / static_cast<double>(data.files);
  if (f.s3_connections)
    state.counters["s3_conn/file"] = static_cast<double>(f.s3_connections) / static_cast<double>(data.files);
}

const DataSet& mixed() { return standard_set(); }
const DataSet& subset() {
  // The cache keeps the folder name it had when only the SFTP pair used this set.
  static DataSet d = data_set("backup-sftp-subset-v1", generate_subset);
  return d;
}
const DataSet& one_large() {
  static DataSet d = data_set("backup-one-1g-v1", generate_one_large);
  return d;
}

// The placement VAULTMERE_BENCH_CPUS names for every row (unpinned without it).
const Placement& bench_placement() {
  static const Placement p = placement_from_env();
  return p;
}

// A row whose figures are measured by `measure` the first time any row of its group runs, its
// processes placed by `placement`.
void add_row(const std::string& row, const std::string& result, std::function<const DataSet&()> data, std::string label,
             std::function<void()> measure, Placement placement = bench_placement()) {
  benchmark::RegisterBenchmark(row.c_str(),
                               [=](benchmark::State& state) {
                                 if (!results.contains(result)) {
                                   current = {placement, result};
                                   PlacedRow placed(placement);
                                   measure();
                                 }
                                 for (auto _ : state) report(state, result, data());
                                 state.SetLabel(label + ", " + placement.label());
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
}

std::unique_ptr<Vaultmere> ours(const DataSet& data, Run run = {}) { return std::make_unique<Vaultmere>(data, run); }
std::unique_ptr<Restic> restic(const DataSet& data) { return std::make_unique<Restic>(data); }

void register_local_rows() {
  auto first = [] {
    measure_pair(
        "vaultmere", "restic", rounds(), mixed(), [] { return ours(mixed()); }, [] { return restic(mixed()); }, true);
  };
  add_row("BM_Vaultmere", "vaultmere_first", mixed, "first backup", first);
  add_row("BM_Restic", "restic_first", mixed, "first backup", first);
  add_row("BM_VaultmereRerun", "vaultmere_rerun", mixed, "no-change re-run", first);
  add_row("BM_ResticRerun", "restic_rerun", mixed, "no-change re-run", first);

  for (std::size_t n : {1u, 4u, 16u}) {
    std::string name = "vaultmere_in_flight_" + std::to_string(n);
    add_row("BM_VaultmereInFlight/" + std::to_string(n), name, mixed, "first backup",
            [=] { results[name] = run_watched(*ours(mixed(), {.in_flight = n}), name); });
  }
  // 20 ms on the smaller set: both of its rows, so that their ratio compares like with like.
  struct Delay {
    int ms;
    const DataSet& (*data)();
    const char* set;
  };
  for (Delay delay : {Delay{5, mixed, "whole set"}, Delay{20, subset, "smaller set"}})
    for (std::size_t n : {1u, 8u}) {
      std::string ms = std::to_string(delay.ms);
      std::string name = "vaultmere_delay_" + ms + "ms_" + std::to_string(n);
      add_row("BM_VaultmereServiceDelay/" + ms + "ms/" + std::to_string(n), name, delay.data,
              "first backup (" + std::string(delay.set) + "), every service answer " + ms + " ms late", [=] {
                results[name] = run_watched(
                    *ours(delay.data(), {.in_flight = n, .service_delay = std::chrono::milliseconds(delay.ms)}), name);
              });
    }

  add_row("BM_VaultmereServiceDelay/20ms/whole_set", "vaultmere_delay_20ms_whole", mixed,
          "first backup, every service answer 20 ms late", [] {
            std::vector<Figures> runs;
            for (int i = 0; i < rounds(); ++i)
              runs.push_back(run_watched(*ours(mixed(), {.service_delay = std::chrono::milliseconds(20)}),
                                         "vaultmere_delay_20ms_whole_r" + std::to_string(i + 1)));
            results["vaultmere_delay_20ms_whole"] = median(runs);
          });

  auto large = [] {
    measure_pair(
        "vaultmere_large", "restic_large", rounds(), one_large(), [] { return ours(one_large()); },
        [] { return restic(one_large()); }, false);
  };
  add_row("BM_VaultmereOneLargeFile", "vaultmere_large_first", one_large, "one 1 GiB file", large);
  add_row("BM_ResticOneLargeFile", "restic_large_first", one_large, "one 1 GiB file", large);
}

// VAULTMERE_BENCH_SCALE, a comma-separated list of set names (see scale_generator; default
// "10k", so that a plain run stays quick), adds a first backup and a no-change re-run of each,
// ours and restic's in turn.
std::vector<std::string> scale_sets() {
  const char* env = std::getenv("VAULTMERE_BENCH_SCALE");
  std::string list = env ? env : "10k";
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) names.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

std::map<std::string, DataSet> scale_data;  // by set name, once a row of it has run

std::uint64_t scale_data_files(const std::string& set) {
  auto it = scale_data.find(set);
  return it == scale_data.end() || it->second.files == 0 ? 1 : it->second.files;
}

// The placements of each scale set's rows: unpinned, as the rows always ran, and with
// VAULTMERE_BENCH_CPUS on the first 2 and the first 4 of its cores (as many as it has). Each
// with its name's tag: "", "_cpus2", "_cpus4".
std::vector<std::pair<std::string, Placement>> scale_placements() {
  std::vector<std::pair<std::string, Placement>> out = {{"", Placement{}}};
  const CpuList& cpus = bench_placement().measured;
  for (std::size_t n : {2u, 4u}) {
    const CpuList some = cpus.first(n);
    if (some.empty() || (out.size() > 1 && out.back().second.measured.size() == some.size())) continue;
    out.emplace_back("_cpus" + std::to_string(some.size()), place(some));
  }
  return out;
}

void register_scale_rows() {
  for (const std::string& set : scale_sets()) {
    auto generator = scale_generator(set);
    if (!generator) {
      std::printf("scale set %s skipped: not a set name (10k, 50k, 200k, mix10g, ...)\n", set.c_str());
      continue;
    }
    auto data = [set, generator]() -> const DataSet& {
      if (!scale_data.contains(set)) scale_data.emplace(set, data_set("backup-scale-" + set + "-v1", generator));
      return scale_data.at(set);
    };
    for (const auto& [tag, placement] : scale_placements()) {
      const std::string a = "vaultmere_scale_" + set + tag, b = "restic_scale_" + set + tag;
      auto pair = [=] {
        measure_pair(
            a, b, rounds(), data(), [=] { return ours(data()); }, [=] { return restic(data()); }, true);
      };
      const std::string row = set + placement.suffix();
      add_row("BM_VaultmereScale/" + row, a + "_first", data, "first backup, " + set, pair, placement);
      add_row("BM_ResticScale/" + row, b + "_first", data, "first backup, " + set, pair, placement);
      add_row("BM_VaultmereScaleRerun/" + row, a + "_rerun", data, "no-change re-run, " + set, pair, placement);
      add_row("BM_ResticScaleRerun/" + row, b + "_rerun", data, "no-change re-run, " + set, pair, placement);
    }
  }
}

// The SFTP pair runs only against a running peer whose file-size limit lets restic's packs
// through; otherwise it says why it was left out. The S3 rows (ours only, on the smaller set:
// the peer is slow to store) need the S3 peer.
void register_peer_rows() {
  static std::optional<SftpPeer> peer;
  std::string missing;
  peer = sftp_peer(&missing);
  if (!peer) {
    std::printf(
        "SFTP pair skipped: the SFTP peer's variables are missing (%s); "
        "start it with: eval \"$(scripts/peers start /tmp/peers)\"\n",
        missing.c_str());
  } else if (peer->max_file_bytes < Restic::kLargestPackBytes) {
    std::printf("SFTP pair skipped: the peer cuts off files beyond %llu bytes, restic's packs reach %llu\n",
                static_cast<unsigned long long>(peer->max_file_bytes),
                static_cast<unsigned long long>(Restic::kLargestPackBytes));
  } else {
    auto pair = [] {
      measure_pair(
          "vaultmere_sftp", "restic_sftp", 1, mixed(), [] { return ours(mixed(), {.sftp = &*peer}); },
          [] { return std::make_unique<Restic>(mixed(), *peer); }, true);
    };
    add_row("BM_VaultmereSftp", "vaultmere_sftp_first", mixed, "first backup over SFTP", pair);
    add_row("BM_ResticSftp", "restic_sftp_first", mixed, "first backup over SFTP", pair);
    add_row("BM_VaultmereSftpRerun", "vaultmere_sftp_rerun", mixed, "no-change re-run over SFTP", pair);
    add_row("BM_ResticSftpRerun", "restic_sftp_rerun", mixed, "no-change re-run over SFTP", pair);
  }

  const S3Peer* s3 = s3_peer();
  if (!s3) {
    std::printf("S3 rows skipped: %s\n", missing_s3_peer_message);
    return;
  }
  for (std::size_t n : {1u, 8u}) {
    std::string name = "vaultmere_s3_" + std::to_string(n);
    add_row("BM_VaultmereS3/" + std::to_string(n), name, subset, "first backup into the S3 peer",
            [=] { results[name] = run_watched(*ours(subset(), {.in_flight = n, .s3 = s3}), name); });
  }
}

// The folders of benches that ended without removing theirs (a signal ends a bench before its
// destructors run): a 200k run leaves gigabytes behind. Only those whose process is gone; a
// folder of a bench still running is left to it.
constexpr std::string_view kFolderPrefix = "vaultmere-bench-";  // then the bench's process id

void remove_left_behind(const fs::path& temp) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kFolderPrefix) || !entry.is_directory(ec)) continue;
    const std::string_view digits = std::string_view(name).substr(kFolderPrefix.size());
    long pid = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::printf("removing %s, left behind by an ended bench\n", entry.path().c_str());
    fs::remove_all(entry.path(), ec);
  }
}

// Makes the runs' temporary folders children of one folder that ext4 treats as the top of a
// tree, so that it places each of them in a block group of its own choosing, as it places
// the folders under the root, rather than beside the last run's. Elsewhere it is just a
// folder. Removed at the end.
class SpreadFolders {
 public:
  SpreadFolders() {
    const fs::path temp = fs::temp_directory_path();
    remove_left_behind(temp);
    parent_ = temp / (std::string(kFolderPrefix) + std::to_string(::getpid()));
    fs::create_directories(parent_);
    mark_top_folder(parent_);
    ::setenv("TMPDIR", parent_.c_str(), 1);
  }
  ~SpreadFolders() {
    std::error_code ignored;
    fs::remove_all(parent_, ignored);
  }
  SpreadFolders(const SpreadFolders&) = delete;
  SpreadFolders& operator=(const SpreadFolders&) = delete;

 private:
  fs::path parent_;
};

void print_steal(const ProcessorTicks& start) {
  const ProcessorTicks end = processor_ticks();
  std::printf("processor time stolen by the host during the run: %llu ticks against %llu busy (%.0f%%)\n",
              end.steal - start.steal, end.busy - start.busy, 100 * steal_share(start, end));
}

const Figures* result(const std::string& name) {
  auto it = results.find(name);
  return it == results.end() || it->second.seconds <= 0 ? nullptr : &it->second;
}

void print_ratios() {
  // Against an upper bound the ratio is rounded up, against a lower one down, so that a
  // printed figure never meets a target that the measured one missed.
  auto ratio = [&](const std::string& label, const std::string& ours_name, const std::string& theirs_name,
                   const std::string& target) {
    const Figures *a = result(ours_name), *b = result(theirs_name);
    if (!a || !b) return;
    double r = a->seconds / b->seconds;
    if (target.find("<=") != std::string::npos) r = ratio_for_target(r, true);
    if (target.find(">=") != std::string::npos) r = ratio_for_target(r, false);
    std::printf("%-40s %8.2f s / %8.2f s = %6.2f  %s  rounds %.2f-%.2f / %.2f-%.2f s, steal %.1f%% / %.1f%%, %s\n",
                label.c_str(), a->seconds, b->seconds, r, target.empty() ? "" : ("(" + target + ")").c_str(),
                a->seconds_low, a->seconds_high, b->seconds_low, b->seconds_high, 100 * a->steal_share,
                100 * b->steal_share, a->placement.c_str());
  };
  std::printf(
      "\nratios (time of the first over the second; medians of %d round(s), their spread, the steal\n"
      "on the measured cores of pinned rows and over the machine otherwise, and where they ran)\n",
      rounds());
  ratio("first backup, ours / restic", "vaultmere_first", "restic_first", "target <= 0.7");
  ratio("no-change re-run, ours / restic", "vaultmere_rerun", "restic_rerun", "target <= 0.2");
  ratio("one 1 GiB file, ours / restic", "vaultmere_large_first", "restic_large_first", "target <= 0.6");
  ratio("SFTP first backup, ours / restic", "vaultmere_sftp_first", "restic_sftp_first", "target <= 3");
  ratio("SFTP re-run, ours / restic", "vaultmere_sftp_rerun", "restic_sftp_rerun", "");
  for (const char* n : {"vaultmere_in_flight_1", "vaultmere_in_flight_4", "vaultmere_in_flight_16"})
    ratio(std::string(n + 10) + ", ours / restic", n, "restic_first", "");
  ratio("5 ms service: 1 / 8 in flight", "vaultmere_delay_5ms_1", "vaultmere_delay_5ms_8", "speed-up");
  ratio("20 ms service: 1 / 8 in flight", "vaultmere_delay_20ms_1", "vaultmere_delay_20ms_8", "target >= 6");
  ratio("20 ms service, whole set: 20 ms / no delay", "vaultmere_delay_20ms_whole", "vaultmere_first", "target <= 2.5");
  ratio("S3: 1 / 8 in flight", "vaultmere_s3_1", "vaultmere_s3_8", "speed-up");
  auto rss_ratio = [&](const std::string& label, const std::string& a, const std::string& b, const char* target) {
    const Figures *x = result(a), *y = result(b);
    if (!x || !y || x->peak_rss_kib <= 0 || y->peak_rss_kib <= 0) return;
    std::printf("%-40s %8.1f MiB / %8.1f MiB = %6.2f  (%s)\n", label.c_str(), x->peak_rss_kib / 1024.0,
                y->peak_rss_kib / 1024.0, static_cast<double>(x->peak_rss_kib) / static_cast<double>(y->peak_rss_kib),
                target);
  };
  // Processor time per file of a first backup: ours (our process alone), the service double's
  // beside it (which a real service would spend elsewhere), restic's.
  auto cpu = [](const std::string& label, const std::string& a, const std::string& b, double files) {
    const Figures *x = result(a), *y = result(b);
    if (!x || !y || files <= 0) return;
    std::printf("%-40s %6.3f ms (double %6.3f) / %6.3f ms = %6.2f\n", label.c_str(), 1e3 * x->cpu_seconds / files,
                1e3 * x->double_cpu_seconds / files, 1e3 * y->cpu_seconds / files,
                x->cpu_seconds / std::max(y->cpu_seconds, 1e-9));
  };
  if (results.contains("vaultmere_first")) {
    cpu("CPU/file first backup, ours/restic", "vaultmere_first", "restic_first", static_cast<double>(mixed().files));
    cpu("CPU/file re-run, ours/restic", "vaultmere_rerun", "restic_rerun", static_cast<double>(mixed().files));
  }
  rss_ratio("peak RSS first backup, ours/restic", "vaultmere_first", "restic_first", "target < 1");
  rss_ratio("peak RSS 1 GiB file, ours/restic", "vaultmere_large_first", "restic_large_first", "target < 1");
  rss_ratio("peak RSS 1 GiB file / mixed set", "vaultmere_large_first", "vaultmere_first", "flat in file size");
  for (const std::string& set : scale_sets())
    for (const auto& [tag, placement] : scale_placements()) {
      const std::string a = "vaultmere_scale_" + set + tag, b = "restic_scale_" + set + tag;
      const std::string name =
          set + (placement.pinned() ? " on " + std::to_string(placement.measured.size()) + " cores" : "");
      const double files = static_cast<double>(scale_data_files(set));
      ratio(name + " first backup, ours / restic", a + "_first", b + "_first",
            set.starts_with("mix") ? "target <= 0.6" : "target <= 1.0");
      ratio(name + " re-run, ours / restic", a + "_rerun", b + "_rerun", "target <= 0.2");
      cpu("CPU/file " + name + " first, ours/restic", a + "_first", b + "_first", files);
      cpu("CPU/file " + name + " re-run, ours/restic", a + "_rerun", b + "_rerun", files);
      rss_ratio("peak RSS " + name + ", ours/restic", a + "_first", b + "_first", "target < 1");
      if (set.starts_with("mix"))
        rss_ratio("peak RSS " + name + " / mixed set", a + "_first", "vaultmere_first", "target <= 1.2");
      const Figures *x = result(a + "_first"), *y = result(b + "_first");
      if (x && y && y->index_bytes > 0)
        std::printf("%-40s %8.0f B / %8.0f B = %6.2f\n", ("index bytes/file " + name + ", ours/restic").c_str(),
                    static_cast<double>(x->index_bytes) / files, static_cast<double>(y->index_bytes) / files,
                    static_cast<double>(x->index_bytes) / static_cast<double>(y->index_bytes));
    }
  for (const char* name : {"vaultmere_sftp_first", "vaultmere_s3_1", "vaultmere_s3_8"}) {
    const Figures* f = result(name);
    if (!f) continue;
    const DataSet& d = std::string(name).find("s3") != std::string::npos ? subset() : mixed();
    std::printf("%-40s %llu SFTP, %llu S3 connections for %llu files\n", name,
                static_cast<unsigned long long>(f->sftp_connections),
                static_cast<unsigned long long>(f->s3_connections), static_cast<unsigned long long>(d.files));
  }
}

}  // namespace
}  // namespace vm::test

int main(int argc, char** argv) {
  vm::bench::stop_for_attach(argc, argv);
  if (auto status = vm::test::run_child_if_asked(argc, argv)) return *status;
  (void)vm::bench::start_cpus();
  benchmark::Initialize(&argc, argv);
  vm::test::SpreadFolders spread;
  std::printf("load average at the start: %.2f\n", vm::bench::load_average());
  std::printf("started on cores %s; rows placed: %s\n", vm::bench::start_cpus().text().c_str(),
              vm::test::bench_placement().label().c_str());
  const vm::bench::ProcessorTicks ticks_at_start = vm::bench::processor_ticks();
  vm::test::register_local_rows();
  vm::test::register_scale_rows();
  vm::test::register_peer_rows();
  benchmark::RunSpecifiedBenchmarks();
  std::printf("load average at the end: %.2f\n", vm::bench::load_average());
  vm::test::print_steal(ticks_at_start);
  vm::test::print_ratios();
  benchmark::Shutdown();
  return 0;
}
