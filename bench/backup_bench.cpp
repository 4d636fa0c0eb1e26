// Whole backups of a generated data set of about 1 GiB (binary-like files, log-like text,
// random data, thousands of small files; written once into a cache folder) to a local-folder
// storage through the service double on loopback, each in a child process: MB/s, files/s,
// service calls per file and the child's peak RSS, for a first backup and a re-run without
// changes. Beside them the same data backed up by restic into a local repository on the same
// disk, and the ratios. A last pair backs up one 1 GiB file, to show that memory does not
// grow with a file's size. The SFTP pair backs a smaller set of the same kinds (about 270 MiB
// in 640 files) up to the loopback sshd of scripts/peers: ours through the SFTP storage,
// restic to a repository there over sftp with the system's ssh (pinned host key, the key
// user's key). Without the peer's variables the SFTP pair is skipped with the reason. Prints
// figures; asserts nothing.
//
//   bench/run backup        (or build/default/bench/bench_backup)
//   eval "$(scripts/peers start /tmp/peers)" first for the SFTP pair; only it:
//   build/default/bench/bench_backup --benchmark_filter=Sftp
// VAULTMERE_BENCH_CACHE names the cache folder (default ~/.cache/vaultmere-bench).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/backup_setup.h"
#include "support/child_process.h"
#include "support/sftp_peer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vm::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const ChildRole kBackupChild("backup", run_backup_child);

fs::path cache_root() {
  if (const char* c = std::getenv("VAULTMERE_BENCH_CACHE")) return c;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / ".cache" / "vaultmere-bench";
}

class Writer {
 public:
  explicit Writer(const fs::path& p) : out_(p, std::ios::binary) {}
  void put(const void* data, std::size_t n) { out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n)); }
  void put(const std::string& s) { put(s.data(), s.size()); }

 private:
  std::ofstream out_;
};

// Fixed-layout records (ids counting up, a few kinds and flags, a measured value, a name from a
// small vocabulary, padding): compresses to about a third, and no two pages are equal.
void write_binary_like(const fs::path& p, std::size_t size, std::uint64_t seed) {
  static const char* names[] = {"sensor-north", "sensor-south", "pump-a", "pump-b", "valve-17", "meter-main"};
  std::mt19937_64 gen(seed);
  Writer w(p);
  std::vector<std::uint8_t> page(4096);
  for (std::size_t written = 0, id = seed << 32; written < size; written += page.size()) {
    std::fill(page.begin(), page.end(), 0);
    for (std::size_t off = 0; off + 64 <= page.size(); off += 64, ++id) {
      std::uint64_t r = gen();
      std::uint32_t kind = static_cast<std::uint32_t>(r % 5), flags = static_cast<std::uint32_t>(r >> 60);
      double value = static_cast<double>(r % 100000) / 7.0;
      std::memcpy(&page[off], &id, 8);
      std::memcpy(&page[off + 8], &kind, 4);
      std::memcpy(&page[off + 12], &flags, 4);
      std::memcpy(&page[off + 16], &value, 8);
      std::strncpy(reinterpret_cast<char*>(&page[off + 24]), names[r % 6], 16);
    }
    w.put(page.data(), std::min(page.size(), size - written));
  }
}

void write_text(const fs::path& p, std::size_t size, std::uint64_t seed) {
  static const char* words[] = {"backup", "chunk", "upload", "INFO", "completed", "file", "version", "storage",
                                "WARN", "retry", "connection", "request", "user", "session", "index", "scan"};
  std::mt19937_64 gen(seed);
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) {
    auto r = gen();
    out += "2025-03-07T14:" + std::to_string(r % 60) + ":" + std::to_string((r >> 8) % 60) + "Z ";
    out += words[(r >> 16) % 16];
    out += ' ';
    out += words[(r >> 20) % 16];
    out += " id=" + std::to_string((r >> 24) % 1000000) + " bytes=" + std::to_string((r >> 40) % 10000000) + "\n";
  }
  out.resize(size);
  Writer(p).put(out);
}

void write_random(const fs::path& p, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  Writer w(p);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::size_t written = 0; written < size; written += block.size() * 8) {
    for (auto& v : block) v = gen();
    w.put(block.data(), std::min(block.size() * 8, size - written));
  }
}

struct DataSet {
  fs::path root;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

DataSet scan(const fs::path& root) {
  DataSet d{root};
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      ++d.files;
      d.bytes += e.file_size();
    }
  return d;
}

// Generated once; a folder without its completion mark is made again.
DataSet data_set(const std::string& name, void (*generate)(const fs::path&)) {
  fs::path root = cache_root() / name;
  if (!fs::exists(root / ".complete")) {
    std::fprintf(stderr, "generating %s ...\n", root.c_str());
    fs::remove_all(root);
    fs::create_directories(root / "data");
    generate(root / "data");
    std::ofstream(root / ".complete") << "1\n";
  }
  return scan(root / "data");
}

// The mix of the data set; the SFTP pair takes a smaller one of the same kinds.
struct Mix {
  int binary_files;        // 64 MiB each
  int text_files;          // 1.25 MiB each
  std::size_t archive_mib;  // one random file
  int media_files;         // random, 16 MiB each
  int small_files;         // 1 to 32 KiB, text and binary, 100 to a folder
  int small_folders;
};

void generate(const fs::path& root, const Mix& mix) {
  constexpr std::size_t MiB = 1 << 20;
  fs::create_directories(root / "binary");
  for (int i = 0; i < mix.binary_files; ++i)
    write_binary_like(root / "binary" / ("records-" + std::to_string(i) + ".dat"), 64 * MiB, 100 + i);
  fs::create_directories(root / "text");
  for (int i = 0; i < mix.text_files; ++i)
    write_text(root / "text" / ("service-" + std::to_string(i) + ".log"), 1280 * 1024, 200 + i);
  fs::create_directories(root / "random");
  write_random(root / "random" / "archive.bin", mix.archive_mib * MiB, 300);
  for (int i = 0; i < mix.media_files; ++i)
    write_random(root / "random" / ("media-" + std::to_string(i) + ".bin"), 16 * MiB, 310 + i);
  std::mt19937_64 gen(400);
  for (int i = 0; i < mix.small_files; ++i) {
    fs::path dir = root / "small" / ("folder-" + std::to_string(i % mix.small_folders));
    fs::create_directories(dir);
    std::size_t size = 1024 + gen() % (31 * 1024);
    if (i % 2)
      write_text(dir / ("note-" + std::to_string(i) + ".txt"), size, 1000 + i);
    else
      write_binary_like(dir / ("item-" + std::to_string(i) + ".bin"), size, 1000 + i);
  }
}

void generate_mixed(const fs::path& root) { generate(root, {6, 160, 256, 4, 6000, 60}); }

// About a quarter of the bytes and a tenth of the files: every storage operation over SFTP
// opens its own connection, and thousands of small files would take a quarter of an hour.
void generate_sftp_subset(const fs::path& root) { generate(root, {2, 40, 64, 1, 600, 6}); }

void generate_one_large(const fs::path& root) { write_random(root / "one.bin", std::size_t{1} << 30, 500); }

struct Figures {
  double seconds = 0;
  long peak_rss_kib = 0;
  std::uint64_t service_calls = 0;
};
std::map<std::string, Figures> results;

// The peak resident memory of a running process, read from /proc until it has gone. The
// rusage of a spawned child would also count this process's own peak: a child shares its
// parent's memory until it executes its program.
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

api::StorageCredentials sftp_credentials(const SftpPeer& peer, const fs::path& root) {
  api::SftpCredentials c{.host = peer.host, .port = peer.port, .username = peer.key_user};
  c.auth.kind = api::SftpAuthConfig::Kind::PrivateKey;
  c.auth.private_key_pem = SecretText(read_file(peer.key_ed25519));
  c.remote_root_path = root.string();
  c.known_host_key = peer.host_key_ed25519;
  return {std::move(c)};
}

// A configuration of `data` backed up by child processes of this program, to a local folder
// or, given the peer, to a fresh folder on the SFTP peer.
class Vaultmere {
 public:
  explicit Vaultmere(const DataSet& data) : setup_(work_ / "index" / "local_index.db") {
    fs::create_directories(work_ / "store");
    config_ = setup_.add_config(data.root, setup_.add_local_storage(work_ / "store"));
  }
  Vaultmere(const DataSet& data, const SftpPeer& peer)
      : setup_(work_ / "index" / "local_index.db"), remote_(std::in_place, peer) {
    config_ = setup_.add_config(data.root, setup_.add_storage(sftp_credentials(peer, remote_->path()), "SFTP"));
  }
  Figures run() {
    setup_.service().http().clear_log();
    auto start = Clock::now();
    auto child = ChildProcess::start("backup", setup_.child_input(config_));
    PeakRss peak(child.pid());
    std::string last;
    while (auto line = child.read_line()) last = *line;
    long peak_kib = peak.kib();
    int status = child.wait();
    std::chrono::duration<double> took = Clock::now() - start;
    if (status != 0 || last.find("Failed") != std::string::npos)
      std::fprintf(stderr, "backup child ended with %d: %s\n", status, last.c_str());
    return {took.count(), peak_kib, setup_.service().http().requests().size()};
  }

 private:
  TempDir work_;
  BackupSetup setup_;
  Uuid config_;
  std::optional<RemoteFolder> remote_;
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
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    return {};
  }
  posix_spawn_file_actions_destroy(&actions);
  PeakRss peak(pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::chrono::duration<double> took = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed\n", argv[0]);
  return {took.count(), peak.kib(), 0};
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
    write_file(work_ / "known_hosts",
               "[" + peer.host + "]:" + std::to_string(peer.port) + " " + public_key.substr(0, public_key.find('\n')) + "\n");
    write_file(work_ / "ssh_config", "Host vaultmere-peer\n"
                                     "  HostName " + peer.host + "\n"
                                     "  Port " + std::to_string(peer.port) + "\n"
                                     "  User " + peer.key_user + "\n"
                                     "  IdentityFile " + peer.key_ed25519.string() + "\n"
                                     "  IdentitiesOnly yes\n"
                                     "  UserKnownHostsFile " + (work_ / "known_hosts").string() + "\n"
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

  Figures run() { return restic({"backup", "--quiet", data_.root.string()}); }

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

void report(benchmark::State& state, const std::string& name, const DataSet& data, const Figures& f) {
  state.SetIterationTime(f.seconds);
  state.counters["MB/s"] = static_cast<double>(data.bytes) / 1e6 / f.seconds;
  state.counters["files/s"] = static_cast<double>(data.files) / f.seconds;
  state.counters["calls/file"] = static_cast<double>(f.service_calls) / static_cast<double>(data.files);
  state.counters["peak_RSS_MiB"] = static_cast<double>(f.peak_rss_kib) / 1024.0;
  state.counters["GiB"] = static_cast<double>(data.bytes) / (1 << 30);
  results[name] = f;
}

const DataSet& mixed() {
  static DataSet d = data_set("backup-mixed-1g-v1", generate_mixed);
  return d;
}

// A first backup of `data` into a fresh `World`, then a re-run of the same world with nothing
// changed.
template <class World, class... Args>
void first_and_rerun(benchmark::State& state, const std::string& name, const DataSet& data, const Args&... args) {
  std::optional<World> world;
  for (auto _ : state) {
    world.emplace(data, args...);
    report(state, name + "_first", data, world->run());
  }
  state.SetLabel("first backup");
  results[name + "_rerun"] = world->run();
}

void rerun(benchmark::State& state, const std::string& name, const DataSet& data) {
  for (auto _ : state) report(state, name + "_rerun", data, results[name + "_rerun"]);
  state.SetLabel("no-change re-run");
}

void BM_Vaultmere(benchmark::State& state) { first_and_rerun<Vaultmere>(state, "vaultmere", mixed()); }
void BM_VaultmereRerun(benchmark::State& state) { rerun(state, "vaultmere", mixed()); }
void BM_Restic(benchmark::State& state) { first_and_rerun<Restic>(state, "restic", mixed()); }
void BM_ResticRerun(benchmark::State& state) { rerun(state, "restic", mixed()); }

const DataSet& sftp_data() {
  static DataSet d = data_set("backup-sftp-subset-v1", generate_sftp_subset);
  return d;
}

void BM_VaultmereSftp(benchmark::State& state, const SftpPeer* peer) {
  first_and_rerun<Vaultmere>(state, "vaultmere_sftp", sftp_data(), *peer);
}
void BM_VaultmereSftpRerun(benchmark::State& state) { rerun(state, "vaultmere_sftp", sftp_data()); }
void BM_ResticSftp(benchmark::State& state, const SftpPeer* peer) {
  first_and_rerun<Restic>(state, "restic_sftp", sftp_data(), *peer);
}
void BM_ResticSftpRerun(benchmark::State& state) { rerun(state, "restic_sftp", sftp_data()); }

// The SFTP pair runs only against a running peer whose file-size limit lets restic's packs
// through; otherwise it says why it was left out.
void register_sftp_pair() {
  static std::optional<SftpPeer> peer;
  std::string missing;
  peer = sftp_peer(&missing);
  if (!peer) {
    std::printf("SFTP pair skipped: the SFTP peer's variables are missing (%s); "
                "start it with: eval \"$(scripts/peers start /tmp/peers)\"\n",
                missing.c_str());
    return;
  }
  auto add = [](const char* name, auto fn, auto... peer_arg) {
    benchmark::RegisterBenchmark(name, fn, peer_arg...)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  };
  add("BM_VaultmereSftp", BM_VaultmereSftp, &*peer);
  add("BM_VaultmereSftpRerun", BM_VaultmereSftpRerun);
  if (peer->max_file_bytes < Restic::kLargestPackBytes) {
    std::printf("restic over SFTP skipped: the peer cuts off files beyond %llu bytes, restic's packs reach %llu\n",
                static_cast<unsigned long long>(peer->max_file_bytes),
                static_cast<unsigned long long>(Restic::kLargestPackBytes));
    return;
  }
  add("BM_ResticSftp", BM_ResticSftp, &*peer);
  add("BM_ResticSftpRerun", BM_ResticSftpRerun);
}

const DataSet& one_large() {
  static DataSet d = data_set("backup-one-1g-v1", generate_one_large);
  return d;
}

void BM_VaultmereOneLargeFile(benchmark::State& state) {
  for (auto _ : state) report(state, "vaultmere_large", one_large(), Vaultmere(one_large()).run());
  state.SetLabel("one 1 GiB file");
}

void BM_ResticOneLargeFile(benchmark::State& state) {
  for (auto _ : state) report(state, "restic_large", one_large(), Restic(one_large()).run());
  state.SetLabel("one 1 GiB file");
}

BENCHMARK(BM_Vaultmere)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_VaultmereRerun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Restic)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ResticRerun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_VaultmereOneLargeFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ResticOneLargeFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void print_ratios() {
  auto ratio = [](const char* ours, const char* theirs) {
    auto a = results.find(ours), b = results.find(theirs);
    if (a == results.end() || b == results.end() || b->second.seconds <= 0) return;
    std::printf("%-16s vaultmere %.2f s, restic %.2f s: time ratio %.2f (below 1: faster than restic)\n",
                ours + 10, a->second.seconds, b->second.seconds, a->second.seconds / b->second.seconds);
  };
  ratio("vaultmere_first", "restic_first");
  ratio("vaultmere_rerun", "restic_rerun");
  ratio("vaultmere_large", "restic_large");
  ratio("vaultmere_sftp_first", "restic_sftp_first");
  ratio("vaultmere_sftp_rerun", "restic_sftp_rerun");
}

}  // namespace
}  // namespace vm::test

int main(int argc, char** argv) {
  if (auto status = vm::test::run_child_if_asked(argc, argv)) return *status;
  benchmark::Initialize(&argc, argv);
  vm::test::register_sftp_pair();
  benchmark::RunSpecifiedBenchmarks();
  vm::test::print_ratios();
  benchmark::Shutdown();
  return 0;
}
