// Restore of one large file (pseudo-random, so incompressible) from a local-folder storage
// into another storage of each kind whose upload is streamed: a local folder, S3 on the
// s3rver peer and SFTP on the sshd peer (scripts/peers start, as for the tests). Figures: MB/s
// and the peak resident set above the one at the start of the restore (the peak is reset
// just before it; the service double runs in this process and is included). The cloud
// drives are left out: their loopback doubles run in this process and keep every object in
// memory, so the figure would be the double's.
//
// The size is $VAULTMERE_BENCH_RESTORE_BYTES (default 1.5 GiB); the data and the storages
// live under $VAULTMERE_BENCH_DIR (default /tmp), about three times the size while it runs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "applications/restore/restore_job.h"
#include "log/log.h"
#include "support/backup/backup_world.h"
#include "support/files/temp_dir.h"
#include "support/storages/sftp_peer.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

std::uint64_t restored_file_bytes() {
  const char* text = std::getenv("VAULTMERE_BENCH_RESTORE_BYTES");
  return text ? std::stoull(text) : 3ull << 29;
}

std::uint64_t process_status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

struct LargeFile {
  LargeFile() : root(base() / ("vaultmere-restore-into-storage-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(root / "source");
    fs::create_directories(root / "storage");
    test::write_random_file(root / "source" / "large.bin", restored_file_bytes(), 7);
    auto storage = world.add_local_storage(root / "storage");
    config = {world.add_config(storage, (root / "source").string()), storage, (root / "source").string()};
    selection = world.back_up(config, root / "source" / "large.bin", 1);
    fs::remove(root / "source" / "large.bin");
  }
  ~LargeFile() { fs::remove_all(root); }
  static fs::path base() {
    const char* dir = std::getenv("VAULTMERE_BENCH_DIR");
    return dir ? fs::path(dir) : fs::temp_directory_path();
  }

  fs::path root;
  test::BackupWorld world;
  test::BackupConfigRef config;
  RestoreFileSelection selection;
};

LargeFile& large_file() {
  static LargeFile file;
  return file;
}

// A fresh destination storage of the kind, or nothing (after saying why).
using Destination = std::function<std::optional<Uuid>(LargeFile&, std::string& why)>;

std::optional<Uuid> local_folder(LargeFile& file, std::string&) {
  fs::path dir = file.root / ("into-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  return file.world.add_local_storage(dir);
}

std::optional<Uuid> s3_bucket(LargeFile& file, std::string& why) {
  try {
    return file.world.add_s3_storage();
  } catch (const std::exception& e) {
    why = e.what();
    return std::nullopt;
  }
}

std::optional<Uuid> sftp_folder(LargeFile& file, std::string& why) {
  auto peer = test::sftp_peer(&why);
  if (!peer) return std::nullopt;
  return file.world.add_storage(
      api::StorageCredentials{test::sftp_key_credentials(*peer, test::fresh_sftp_root(*peer))});
}

void restore_into(benchmark::State& state, const Destination& destination) {
  auto& file = large_file();
  double seconds = 0;
  std::uint64_t above_kib = 0;
  for (auto _ : state) {
    std::string why;
    auto target = destination(file, why);
    if (!target) {
      state.SkipWithError(("no destination storage: " + why).c_str());
      return;
    }
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    std::uint64_t start_kib = process_status_kib("VmRSS:");
    auto began = std::chrono::steady_clock::now();
    auto records =
        file.world.restore(file.config, {file.selection}, {api::RestoreDestination::Kind::RemoteStorage, {}, *target});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::uint64_t peak_kib = process_status_kib("VmHWM:");
    if (records.empty() || test::record_name(records.back()) != "Completed") {
      state.SkipWithError("the restore did not complete");
      return;
    }
    above_kib = std::max(above_kib, peak_kib > start_kib ? peak_kib - start_kib : 0);
  }
  state.counters["MB/s"] =
      static_cast<double>(restored_file_bytes()) * static_cast<double>(state.iterations()) / 1e6 / seconds;
  state.counters["peak_rss_above_start_MiB"] = static_cast<double>(above_kib) / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(restored_file_bytes()) / (1 << 20);
}

void BM_RestoreIntoLocalFolder(benchmark::State& state) { restore_into(state, local_folder); }
void BM_RestoreIntoS3(benchmark::State& state) { restore_into(state, s3_bucket); }
void BM_RestoreIntoSftp(benchmark::State& state) { restore_into(state, sftp_folder); }

BENCHMARK(BM_RestoreIntoLocalFolder)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_RestoreIntoS3)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_RestoreIntoSftp)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace vm

int main(int argc, char** argv) {
  vm::log::add_sink(vm::log::make_stderr_sink(), vm::log::Filter(vm::log::Level::Warn));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
