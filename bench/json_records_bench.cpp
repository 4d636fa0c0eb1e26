// Reading a page of 10,000 backed-up files (ListBackedUpFilesResponse) with the record codec,
// against nlohmann-json parsing the same text into its DOM. Prints MB/s for each; the
// codec should be at least as fast, since it builds the records the DOM only leads to.
// Also: one object of 10k, 100k and 1M keys read as a Value.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "api_types/json/value.h"
#include "api_types/remote_file_version.h"

namespace {

using namespace vm::api;

ByteString random_bytes(std::mt19937& rng, std::size_t n) {
  ByteString b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

vm::Uuid random_uuid(std::mt19937& rng) {
  std::array<std::uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return vm::Uuid(b);
}

// Names of 20 to 80 bytes encrypted (plus the 16-byte tag), 12-byte nonces, 32-byte blind
// indexes, one to three versions per file.
const std::string& page_text() {
  static const std::string text = [] {
    std::mt19937 rng(7);
    ListBackedUpFilesResponse page;
    page.has_more = true;
    page.next_cursor = random_bytes(rng, 16);
    page.total_files = 123456;
    for (int i = 0; i < 10000; ++i) {
      BackedUpFile f;
      f.file_id = random_uuid(rng);
      f.encrypted_name = random_bytes(rng, 36 + rng() % 61);
      f.name_nonce = random_bytes(rng, 12);
      f.blind_index = random_bytes(rng, 32);
      f.size = static_cast<std::int64_t>(rng() % 100'000'000);
      f.file_updated_at = vm::DateTime::from_unix(1'700'000'000 + static_cast<std::int64_t>(rng() % 10'000'000),
                                                  static_cast<std::uint32_t>(rng() % 1000) * 1'000'000);
      for (std::uint32_t v = 1; v <= 1 + rng() % 3; ++v) {
        FileVersionStatus status;
        status.kind = FileVersionStatus::Kind::VerifiedOnRemoteStorage;
        f.versions.push_back(FileVersionSummary{random_uuid(rng), v, f.size, status, f.file_updated_at});
      }
      page.files.push_back(std::move(f));
    }
    return vm::json::to_json(page);
  }();
  return text;
}

void report(benchmark::State& state, std::size_t bytes) {
  auto total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["MB/s"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_CodecReadsListBackedUpFiles(benchmark::State& state) {
  const std::string& text = page_text();
  for (auto _ : state) {
    auto page = vm::json::from_json_bytes<ListBackedUpFilesResponse>(text);
    if (!page || page->files.size() != 10000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(page);
  }
  report(state, text.size());
}
BENCHMARK(BM_CodecReadsListBackedUpFiles)->Unit(benchmark::kMillisecond);

void BM_NlohmannParsesSameTextIntoDom(benchmark::State& state) {
  const std::string& text = page_text();
  for (auto _ : state) {
    auto dom = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  report(state, text.size());
}
BENCHMARK(BM_NlohmannParsesSameTextIntoDom)->Unit(benchmark::kMillisecond);

void BM_CodecWritesListBackedUpFiles(benchmark::State& state) {
  auto page = *vm::json::from_json_bytes<ListBackedUpFilesResponse>(page_text());
  for (auto _ : state) {
    std::string text = vm::json::to_json(page);
    benchmark::DoNotOptimize(text);
  }
  report(state, page_text().size());
}
BENCHMARK(BM_CodecWritesListBackedUpFiles)->Unit(benchmark::kMillisecond);

// One object of many distinct keys read as a Value (the reader of command arguments, stores
// and the access token's claims): the figure should grow about as the key count does.
void BM_ValueReadsObjectOfManyKeys(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  std::string text = "{";
  for (std::size_t i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  text += "}";
  for (auto _ : state) {
    auto value = vm::json::from_json_bytes<vm::json::Value>(text);
    if (!value || value->as_object().size() != keys) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  report(state, text.size());
  state.counters["keys"] = static_cast<double>(keys);
}
BENCHMARK(BM_ValueReadsObjectOfManyKeys)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
