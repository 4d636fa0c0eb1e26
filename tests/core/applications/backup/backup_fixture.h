/*
 * Gives each test its own temporary source folder, store and index, with one storage and one
 * configuration registered at the service double before the test body starts. Tests write files,
 * run the job to its end, then compare the returned records with the index, the service's requests
 * and the objects on disk. Storage faults are added by passing the options from scripted to a run.
 */
#pragma once
// A configuration of a real source folder backed up to a real local-folder storage through
// the loopback service double.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "doubles/storage/faulty_storage.h"
#include "support/backup/backup_setup.h"
#include "support/files/temp_dir.h"

namespace vm::test {

// Tests cut contents at multiples of this and expect one chunk per started piece: 5 MiB gives
// three chunks.
inline constexpr std::size_t kChunk = 2 * 1024 * 1024;

// Bytes that do not repeat (so no two chunks are equal by accident).
inline std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  // Each draw supplies eight bytes, lowest first; the bound on i + k cuts the last draw short, so
  // for n = 12 the second gives four.
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = gen();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

class BackupTest : public ::testing::Test {
 protected:
  // The members below are already built here, so setup can register the storage first and pass its
  // id to the configuration.
  BackupTest() {
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(store);
    storage_id = setup.add_local_storage(store);
    config_id = setup.add_config(source, storage_id);
  }

  std::filesystem::path write(std::string_view rel, std::string_view content) const {
    auto p = source / rel;
    write_file(p, content);
    return p;
  }
  std::vector<api::BackupResult> run(BackupOptions options = {}) { return setup.run(config_id, std::move(options)); }
  std::vector<api::BackupResult> run_config(const Uuid& config, BackupOptions options = {}) {
    return setup.run(config, std::move(options));
  }
  // An empty text means the file is backed up correctly; otherwise the text goes into the test's
  // failure message.
  std::string check(const std::filesystem::path& file) { return setup.check_backed_up(config_id, file, storage); }
  bool marked(const std::filesystem::path& file) const {
    // The lookup can fail or find no row, hence two checks before the fields are read. Both the
    // sync time and the version are needed to count as backed up.
    auto row = setup.index().get_file(config_id, file.string());
    return row && *row && (*row)->synced_at && (*row)->last_backed_up_version;
  }
  std::size_t objects() const {
    std::size_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(store)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  std::size_t calls(std::string_view path) { return setup.service().http().count("POST", path); }
  BackupJobRecord only_job() {
    auto jobs = setup.service().backup_jobs(setup.user());
    EXPECT_EQ(jobs.size(), 1u);
    // The size check above does not end the test, so an empty list must not reach back().
    return jobs.empty() ? BackupJobRecord{} : jobs.back();
  }

  // Every file's storage adaptor (of `root`, by default the store) wrapped by `script`.
  BackupOptions scripted(FaultyStorage::Script script, std::optional<std::filesystem::path> root_path = {}) const {
    // The root and script are captured by value because the factory is called after this function
    // returns. Each adaptor gets a copy of the script, so state that has to span files must be
    // captured by reference or shared pointer.
    return {.storage_factory = [root = root_path.value_or(store), script](
                                   const api::StorageCredentials&, const Uuid&,
                                   bool) -> StorageResult<std::unique_ptr<StoragePort>> {
      auto local = check_storage_root(root.string());
      if (!local) return std::unexpected(local.error());
      return std::make_unique<FaultyStorage>(std::move(*local), script);
    }};
  }

  // Order matters: the paths, the index and the storage are all derived from dir, which must be
  // built first and removed last.
  TempDir dir;
  std::filesystem::path source = dir / "source";
  std::filesystem::path store = dir / "store";
  BackupSetup setup{dir / "index" / "local_index.db"};
  LocalFsStorageAdaptor storage{store};
  Uuid storage_id;
  Uuid config_id;
};

}  // namespace vm::test
