#pragma once
// The generated data sets of the benches, written once into a cache folder
// (VAULTMERE_BENCH_CACHE, default ~/.cache/vaultmere-bench) and read from there by every
// later run: the standard set of a first backup (binary-like records, log-like text, random
// data and thousands of small files, about 1 GiB in 6,171 files) and the mixes of its kinds.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace vm::bench {

namespace fs = std::filesystem;

inline fs::path cache_root() {
  if (const char* c = std::getenv("VAULTMERE_BENCH_CACHE")) return c;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / ".cache" / "vaultmere-bench";
}

class Writer {
 public:
  explicit Writer(const fs::path& p) : out_(p, std::ios::binary) {}
  void put(const void* data, std::size_t n) {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  }
  void put(const std::string& s) { put(s.data(), s.size()); }

 private:
  std::ofstream out_;
};

// Fixed-layout records (ids counting up, a few kinds and flags, a measured value, a name from a
// small vocabulary, padding): compresses to about a third, and no two pages are equal.
inline void write_binary_like(const fs::path& p, std::size_t size, std::uint64_t seed) {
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

inline void write_text(const fs::path& p, std::size_t size, std::uint64_t seed) {
  static const char* words[] = {"backup",  "chunk",   "upload", "INFO",  "completed",  "file",
                                "version", "storage", "WARN",   "retry", "connection", "request",
                                "user",    "session", "index",  "scan"};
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

inline void write_random(const fs::path& p, std::size_t size, std::uint64_t seed) {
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

inline DataSet scan(const fs::path& root) {
  DataSet d{root};
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      ++d.files;
      d.bytes += e.file_size();
    }
  return d;
}

// Generated once; a folder without its completion mark is made again.
inline DataSet data_set(const std::string& name, const std::function<void(const fs::path&)>& generate) {
  fs::path root = cache_root() / name;
  if (!fs::exists(root / ".complete")) {
    std::fprintf(stderr, "generating %s ...\n", root.c_str());
    fs::remove_all(root);
    fs::create_directories(root / "data");
    generate(root / "data");
    // Written out before any run, so that the first backup does not wait behind the set's
    // writeback (its own syncs would queue after it).
    ::sync();
    std::ofstream(root / ".complete") << "1\n";
  }
  return scan(root / "data");
}

// The mix of the data set; the SFTP pair takes a smaller one of the same kinds.
struct Mix {
  int binary_files;         // 64 MiB each
  int text_files;           // 1.25 MiB each
  std::size_t archive_mib;  // one random file
  int media_files;          // random, 16 MiB each
  int small_files;          // 1 to 32 KiB, text and binary, 100 to a folder
  int small_folders;
};

inline void generate(const fs::path& root, const Mix& mix) {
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

inline void generate_mixed(const fs::path& root) { generate(root, {6, 160, 256, 4, 6000, 60}); }

// The standard set: the first backup's rows and the restore of many files.
inline const DataSet& standard_set() {
  static DataSet d = data_set("backup-mixed-1g-v1", generate_mixed);
  return d;
}

}  // namespace vm::bench
