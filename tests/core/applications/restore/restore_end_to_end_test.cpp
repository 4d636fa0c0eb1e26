// A generated tree backed up to a local folder and to the S3 test peer, then restored to
// every kind of destination and compared file by file by SHA-256; one file changed in a
// second version, and each version restored.
#include <gtest/gtest.h>

#include "applications/restore/restore_job.h"
#include "domain/hash.h"
#include "support/backup_world.h"
#include "support/s3_peer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using api::OverwriteBehavior;
using api::RestoreDestination;
using Digests = std::vector<std::pair<std::string, std::string>>;

enum class Kind { LocalFolder, S3 };

// Empty files, files at and just past the chunk size, a 100 MiB file, deep folders, names
// with spaces and non-ASCII characters.
void generate_tree(const fs::path& root) {
  test::write_file(root / "empty.txt", "");
  test::write_file(root / "deep/a/b/c/d/e/f/g/h/i/empty too", "");
  test::write_random_file(root / "exactly one chunk.bin", 2'097'152, 1);
  test::write_random_file(root / "one byte more.bin", 2'097'153, 2);
  test::write_random_file(root / "big/hundred MiB.bin", 100ull << 20, 3);
  test::write_file(root / "deep/a/b/c/d/e/f/g/h/i/leaf.txt", "at the bottom\n");
  test::write_file(root / "Ünïcödé and spaces/résumé — 日本語 ñ.txt", "non-ASCII names\n");
  test::write_random_file(root / "Ünïcödé and spaces/ça va/données.bin", 300'000, 4);
}

class RestoreEndToEnd : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::S3 && !test::s3_peer()) GTEST_FAIL() << test::missing_s3_peer_message;
    generate_tree(src());
    storage_ = add_storage();
    config_ = {world_.add_config(storage_, src().string()), storage_, src().string()};
    v1_ = world_.back_up_tree(config_);
    digests_v1_ = test::tree_digests(src());
  }

  fs::path src() const { return dir_ / "source"; }
  Uuid add_storage() {
    if (GetParam() == Kind::S3) return world_.add_s3_storage();
    auto root = dir_ / ("storage-" + std::to_string(++storages_));
    fs::create_directories(root);
    return world_.add_local_storage(root);
  }

  void restore_all(std::vector<RestoreFileSelection> files, RestoreDestination destination) {
    auto records = world_.restore(config_, std::move(files), std::move(destination), OverwriteBehavior::Overwrite);
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(test::record_name(records.back()), "Completed") << json::to_json(records.back());
  }

  // The digests of the restored objects under "vaultmere-restored/{user}/".
  Digests stored_digests(const StoragePort& storage, const std::vector<RestoreFileSelection>& files) {
    Digests out;
    std::string prefix = "vaultmere-restored/" + world_.user_id().to_string() + "/";
    for (const auto& f : files) {
      std::string rel = fs::relative(f.file_path, src()).generic_string();
      auto object = storage.get(prefix + rel);
      EXPECT_TRUE(object) << rel << ": " << object.error().to_string();
      out.emplace_back(rel, object ? hex_encode(sha256(*object)) : "absent");
    }
    std::ranges::sort(out);
    return out;
  }

  test::TempDir dir_;
  test::BackupWorld world_;
  int storages_ = 0;
  Uuid storage_;
  test::BackupConfigRef config_;
  std::vector<RestoreFileSelection> v1_;
  Digests digests_v1_;
};

TEST_P(RestoreEndToEnd, EveryDestinationGetsTheTreeBitForBit) {
  restore_all(v1_, {RestoreDestination::Kind::CustomPath, (dir_ / "custom").string(), {}});
  EXPECT_EQ(test::tree_digests(dir_ / "custom"), digests_v1_);

  test::TempDir home;
  {
    test::ScopedEnv home_env("HOME", home.path().string()), config_env("XDG_CONFIG_HOME", std::nullopt);
    restore_all(v1_, {RestoreDestination::Kind::DownloadFolder, {}, {}});
  }
  EXPECT_EQ(test::tree_digests(home / "Downloads"), digests_v1_);

  auto target = add_storage();
  restore_all(v1_, {RestoreDestination::Kind::RemoteStorage, {}, target});
  EXPECT_EQ(stored_digests(*world_.storage(target), v1_), digests_v1_);

  fs::remove_all(src());
  restore_all(v1_, {RestoreDestination::Kind::OriginalPath, {}, {}});
  EXPECT_EQ(test::tree_digests(src()), digests_v1_);
}

TEST_P(RestoreEndToEnd, EachVersionOfAChangedFileComesBackAsItWas) {
  auto changed = std::ranges::find_if(v1_, [](const auto& f) { return f.file_path.ends_with("one byte more.bin"); });
  ASSERT_NE(changed, v1_.end());
  auto v1 = *changed;
  auto v1_digest = test::file_digest(v1.file_path);
  test::write_random_file(v1.file_path, 2'097'153 + 4096, 99);
  auto v2_digest = test::file_digest(v1.file_path);
  auto v2 = world_.back_up(config_, v1.file_path, 2);
  ASSERT_NE(v1_digest, v2_digest);

  restore_all({v1}, {RestoreDestination::Kind::CustomPath, (dir_ / "v1").string(), {}});
  restore_all({v2}, {RestoreDestination::Kind::CustomPath, (dir_ / "v2").string(), {}});
  EXPECT_EQ(test::file_digest(dir_ / "v1/one byte more.bin"), v1_digest);
  EXPECT_EQ(test::file_digest(dir_ / "v2/one byte more.bin"), v2_digest);

  restore_all({v1}, {RestoreDestination::Kind::OriginalPath, {}, {}});
  EXPECT_EQ(test::file_digest(v1.file_path), v1_digest);
  restore_all({v2}, {RestoreDestination::Kind::OriginalPath, {}, {}});
  EXPECT_EQ(test::file_digest(v1.file_path), v2_digest);
}

INSTANTIATE_TEST_SUITE_P(Storages, RestoreEndToEnd, testing::Values(Kind::LocalFolder, Kind::S3),
                         [](const auto& kind) { return kind.param == Kind::S3 ? "S3" : "LocalFolder"; });

}  // namespace
}  // namespace vm
