// The exclusion preview over a generated tree of about 200,000 entries (1,100 folders,
// 199,000 files, some of them caught by the presets): without rules, with every preset and
// custom rules of each kind, beside the bare walk (listing and lstat, nothing matched) as its
// floor. And the listings' name decryption: the paths of a 1,000-file page per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "applications/backup/browse.h"
#include "applications/backup/directory_walk.h"
#include "applications/backup/preview_exclusions.h"
#include "domain/dek.h"
#include "domain/encrypted_name.h"
#include "support/files/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vm::api::BackupExclusionConfig;
using vm::api::BackupExclusionPreset;
using vm::api::BackupExclusionRule;
using vm::api::BackupExclusionRuleKind;

// 100 folders of 10 folders of 199 files; one in ten second-level folders is a
// node_modules, and file names take turns among a few extensions.
struct Tree {
  // The members below are initialised before this body runs, so root already points into the
  // temporary folder. Index b = 0 gives node_modules and 1 to 9 give module-1 to module-9, so each
  // of the 100 top folders holds one node_modules.
  Tree() {
    const char* extensions[] = {".txt", ".tmp", ".log", ".pdf", ".zip", ".jpg", ".DS_Store"};
    for (int a = 0; a < 100; ++a)
      for (int b = 0; b < 10; ++b) {
        auto folder =
            root / ("projects-" + std::to_string(a)) / (b == 0 ? "node_modules" : "module-" + std::to_string(b));
        fs::create_directories(folder);
        // The extension follows c % 7: 199 = 28 * 7 + 3, so a folder gets 29 files each of .txt,
        // .tmp and .log and 28 of each other extension.
        for (int c = 0; c < 199; ++c)
          vm::test::write_file(folder / ("document-" + std::to_string(c) + extensions[c % 7]), "x");
      }
  }
  // Must stay declared before root, whose initialiser uses it.
  vm::test::TempDir dir;
  fs::path root = dir / "source";
  // Written by hand from the loop bounds, 200,100 in all without the root itself; change it
  // together with the loops, or the rates come out wrong.
  double entries = 100 + 1'000 + 199'000;
};

// Built at the first call and shared by the walk and preview benchmarks, so they must leave it
// unchanged. A run filtered to the name decryption never creates it.
Tree& tree() {
  static Tree t;
  return t;
}

// Call it after the timing loop, when iterations() is final. kIsRate divides the total by the
// measured time: 5 iterations in 2 s give 200,100 * 5 / 2 = 500,250 entries/s.
void set_rate(benchmark::State& state) {
  state.counters["entries"] = tree().entries;
  state.counters["entries/s"] =
      benchmark::Counter(tree().entries * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareWalk(benchmark::State& state) {
  // Creates the files before timing starts; otherwise the first iteration would pay for them.
  tree();
  for (auto _ : state) {
    vm::DirectoryWalk walk(tree().root.string(), false);
    // An item holding an error adds 0 and the walk goes on.
    std::size_t seen = 0;
    while (auto item = walk.next()) seen += item->has_value();
    benchmark::DoNotOptimize(seen);
  }
  set_rate(state);
}

void preview(benchmark::State& state, const BackupExclusionConfig& config) {
  tree();
  for (auto _ : state) {
    auto out = vm::preview_backup_exclusions_core(tree().root.string(), config, 100);
    // The first failure ends the benchmark before set_rate, so no rate is reported for it.
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  set_rate(state);
}

void BM_PreviewNoRules(benchmark::State& state) { preview(state, {}); }

void BM_PreviewAllPresetsAndCustomRules(benchmark::State& state) {
  auto rule = [](BackupExclusionRuleKind kind, std::string value) {
    return vm::api::BackupExclusionEntry{BackupExclusionRule{"r", true, kind, std::move(value)}};
  };
  // "module-3" names one folder under each top folder, while "projects-9" is also part of
  // projects-90 to projects-99.
  BackupExclusionConfig config{{
      {BackupExclusionPreset::TemporaryAndCache},
      {BackupExclusionPreset::InstallersAndArchives},
      {BackupExclusionPreset::DeveloperDependencies},
      {BackupExclusionPreset::OsMetadata},
      rule(BackupExclusionRuleKind::FileExtension, "log"),
      rule(BackupExclusionRuleKind::FolderName, "module-3"),
      rule(BackupExclusionRuleKind::FileOrFolderName, "document-7.pdf"),
      rule(BackupExclusionRuleKind::PathContains, "projects-9"),
      {std::string("**/*.{jpg,png}")},
  }};
  preview(state, config);
}

void BM_DecryptPageOfNames(benchmark::State& state) {
  auto dek = vm::generate_key();
  auto keys = vm::derive_keys(dek).value();
  std::vector<vm::api::BackedUpFile> page(1000);
  for (std::size_t i = 0; i < page.size(); ++i) {
    // i makes each path distinct while the folders repeat: i = 41 gives
    // projects-1/module/document-41.pdf.
    auto name = vm::encrypt_name("/home/alex/Documents/projects-" + std::to_string(i % 40) + "/module/document-" +
                                     std::to_string(i) + ".pdf",
                                 keys.metadata_key, keys.index_key)
                    .value();
    page[i].encrypted_name = name.ciphertext;
    page[i].name_nonce = name.nonce;
    page[i].blind_index = name.blind_index;
  }
  for (auto _ : state) {
    // The same page goes in at every iteration, so the ciphertexts and nonces must survive a call.
    if (!vm::decrypt_backed_up_file_names(page, keys.metadata_key)) {
      state.SkipWithError("a name did not decrypt");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  state.counters["names/s"] =
      benchmark::Counter(static_cast<double>(page.size() * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewNoRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewAllPresetsAndCustomRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptPageOfNames)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
