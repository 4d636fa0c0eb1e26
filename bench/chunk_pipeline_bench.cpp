// Throughput of the backup's per-chunk work on one core: cutting a file into chunks with
// their SHA-256, zstd level 4, AES-256-GCM, each alone and all together, for compressible
// and for random data; and the sealing of one 2 MiB chunk as a backup does it (compression
// into the object's buffer, then encryption in place), under a random nonce and under the
// nonce derived from the compressed bytes; and the write of one sealed 2 MiB object to a local
// folder, from a pool's buffer (its whole blocks past the page cache) and from memory that is
// not block-aligned (all of it through the cache). Prints MB/s (10^6 bytes per second) and the
// time per chunk; asserts nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "adapters/fixed_size_chunker.h"
#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "domain/chunk_sealer.h"
#include "domain/dek.h"
#include "domain/encryption.h"
#include "domain/hash.h"
#include "runtime/buffer_pool.h"

namespace vm {
namespace {

constexpr std::size_t kFileSize = 64 * 1024 * 1024;

enum Kind : int { kCompressible = 0, kRandom = 1 };

Bytes make_data(Kind kind, std::size_t size) {
  Bytes out;
  out.reserve(size);
  std::mt19937 gen(42);
  if (kind == kRandom) {
    while (out.size() < size) out.push_back(static_cast<std::uint8_t>(gen()));
    return out;
  }
  // Log-like text: repetitive words with changing numbers.
  static const char* words[] = {"backup", "chunk", "upload", "INFO", "completed", "file", "version", "storage"};
  while (out.size() < size) {
    std::string line = "2025-03-07T14:05:" + std::to_string(gen() % 60) + "Z " + words[gen() % 8] + " " +
                       words[gen() % 8] + " id=" + std::to_string(gen() % 100000) +
                       " bytes=" + std::to_string(gen() % 10000000) + "\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(size);
  return out;
}

// The two data files, written on first use and removed at exit.
class DataFiles {
 public:
  ~DataFiles() {
    std::error_code ec;
    for (int k = 0; k < 2; ++k)
      if (written_[k]) std::filesystem::remove(path(static_cast<Kind>(k)), ec);
  }
  std::filesystem::path get(Kind kind) {
    if (!written_[kind]) {
      Bytes data = make_data(kind, kFileSize);
      std::ofstream(path(kind), std::ios::binary)
          .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      written_[kind] = true;
    }
    return path(kind);
  }

 private:
  static std::filesystem::path path(Kind kind) {
    return std::filesystem::temp_directory_path() /
           ("vaultmere-bench-" + std::to_string(::getpid()) + (kind == kRandom ? "-random" : "-text"));
  }
  bool written_[2] = {false, false};
} data_files;

std::filesystem::path data_file(Kind kind) { return data_files.get(kind); }

const Bytes& chunk_buffer(Kind kind) {
  static const Bytes buffers[2] = {make_data(kCompressible, kMaxChunkSize), make_data(kRandom, kMaxChunkSize)};
  return buffers[kind];
}

// Wall-clock MB/s over the whole measuring loop, as a plain number.
class Throughput {
 public:
  explicit Throughput(benchmark::State& state) : state_(state) {}
  ~Throughput() {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    double bytes = static_cast<double>(state_.iterations()) * static_cast<double>(bytes_per_iteration);
    state_.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state_.counters["MB/s"] = elapsed.count() > 0 ? bytes / 1e6 / elapsed.count() : 0;
    state_.SetLabel(state_.range(0) == kCompressible ? "compressible" : "random");
  }
  std::size_t bytes_per_iteration = 0;

 private:
  benchmark::State& state_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void BM_ReadFile(benchmark::State& state) {
  const auto path = data_file(static_cast<Kind>(state.range(0)));
  Bytes buffer(kMaxChunkSize);
  Throughput throughput(state);
  throughput.bytes_per_iteration = kFileSize;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
    ::close(fd);
  }
}

void BM_ChunkAndHash(benchmark::State& state) {
  const auto path = data_file(static_cast<Kind>(state.range(0)));
  FixedSizeChunker chunker;
  Throughput throughput(state);
  throughput.bytes_per_iteration = kFileSize;
  for (auto _ : state) {
    auto stream = chunker.chunk_file(path);
    while (auto item = stream.next()) benchmark::DoNotOptimize(item->value().hash);
  }
}

void BM_Sha256(benchmark::State& state) {
  const Bytes& buffer = chunk_buffer(static_cast<Kind>(state.range(0)));
  Throughput throughput(state);
  throughput.bytes_per_iteration = buffer.size();
  for (auto _ : state) benchmark::DoNotOptimize(sha256(buffer));
}

void BM_Compress(benchmark::State& state) {
  const Bytes& buffer = chunk_buffer(static_cast<Kind>(state.range(0)));
  ChunkCompressor compressor;
  std::size_t out = 0;
  Throughput throughput(state);
  throughput.bytes_per_iteration = buffer.size();
  for (auto _ : state) out = compressor.compress_chunk(buffer).value().size();
  state.counters["ratio"] = static_cast<double>(buffer.size()) / static_cast<double>(out);
}

void BM_Encrypt(benchmark::State& state) {
  const Bytes& buffer = chunk_buffer(static_cast<Kind>(state.range(0)));
  auto keys = derive_keys(generate_key()).value();
  auto encryptor = Encryptor::create(keys.content_key.span()).value();
  Throughput throughput(state);
  throughput.bytes_per_iteration = buffer.size();
  for (auto _ : state) benchmark::DoNotOptimize(encryptor.encrypt(buffer).value());
}

// One 2 MiB chunk sealed: compressed into its object's buffer and encrypted there, under a
// nonce from the thread's generator or under the one derived from the compressed bytes.
void seal_chunks(benchmark::State& state, bool derived) {
  const Bytes& buffer = chunk_buffer(static_cast<Kind>(state.range(0)));
  const SecretKey dek = generate_key();
  auto sealer = ChunkSealer::create(dek).value();
  auto encryptor = Encryptor::create(dek.span()).value();
  ChunkCompressor compressor(4);
  Bytes object(ChunkCompressor::bound(buffer.size()) + kTagSize);
  Throughput throughput(state);
  throughput.bytes_per_iteration = buffer.size();
  for (auto _ : state) {
    std::size_t frame = compressor.compress_into(buffer, object).value();
    if (derived)
      benchmark::DoNotOptimize(sealer.seal_in_place(object, frame).value());
    else
      benchmark::DoNotOptimize(encryptor.encrypt_in_place(object, frame).value());
  }
}
void BM_SealRandomNonce(benchmark::State& state) { seal_chunks(state, false); }
void BM_SealDerivedNonce(benchmark::State& state) { seal_chunks(state, true); }

// What the backup does per new chunk, with the reader thread overlapping the rest.
void BM_Pipeline(benchmark::State& state) {
  const auto path = data_file(static_cast<Kind>(state.range(0)));
  auto keys = derive_keys(generate_key()).value();
  auto encryptor = Encryptor::create(keys.content_key.span()).value();
  FixedSizeChunker chunker;
  ChunkCompressor compressor;
  Throughput throughput(state);
  throughput.bytes_per_iteration = kFileSize;
  for (auto _ : state) {
    auto stream = chunker.chunk_file(path);
    while (auto item = stream.next()) {
      auto frame = compressor.compress_chunk(item->value().data).value();
      benchmark::DoNotOptimize(encryptor.encrypt(frame).value());
    }
  }
}

// One object of a chunk's size put to a local folder in /tmp, synced and linked as a backup
// does; the CPU column holds the processor time the put costs this thread, the kernel's copy
// into the page cache included.
void BM_PutObject(benchmark::State& state) {
  const bool aligned = state.range(0) == 0;
  const auto root = std::filesystem::temp_directory_path() / ("vaultmere-bench-put-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  auto storage = check_storage_root(root.string()).value();
  const Bytes& chunk = chunk_buffer(kRandom);
  BufferPool pool(std::size_t{8} << 20);
  PooledBuffer buffer = pool.take(chunk.size() + 64);
  std::span<std::uint8_t> object = buffer.span().subspan(aligned ? 0 : 16, chunk.size());
  std::copy(chunk.begin(), chunk.end(), object.begin());
  std::size_t n = 0;
  {
    Throughput throughput(state);
    throughput.bytes_per_iteration = object.size();
    for (auto _ : state) benchmark::DoNotOptimize(storage->put_view("o/" + std::to_string(n++), object).has_value());
  }
  state.SetLabel(aligned ? "from a pool's buffer" : "from unaligned memory");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

#define VM_BOTH_KINDS(bm) BENCHMARK(bm)->Arg(kCompressible)->Arg(kRandom)->Unit(benchmark::kMillisecond)
VM_BOTH_KINDS(BM_ReadFile)->UseRealTime();
VM_BOTH_KINDS(BM_ChunkAndHash)->UseRealTime();
VM_BOTH_KINDS(BM_Sha256);
VM_BOTH_KINDS(BM_Compress);
VM_BOTH_KINDS(BM_Encrypt);
VM_BOTH_KINDS(BM_SealRandomNonce);
VM_BOTH_KINDS(BM_SealDerivedNonce);
VM_BOTH_KINDS(BM_Pipeline)->UseRealTime();
BENCHMARK(BM_PutObject)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vm

BENCHMARK_MAIN();
