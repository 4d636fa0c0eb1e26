// A generated tree backed up by the backup job to each kind of storage, then restored by
// the restore job to every kind of destination and compared file by file by SHA-256; one
// file changed and backed up again, and each of its versions restored. Only the local
// folder and S3 carry the 100 MiB file, which would only slow the others down.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "applications/restore/restore_job.h"
#include "domain/hash.h"
#include "doubles/google/google_double.h"
#include "support/backup/backup_world.h"
#include "support/files/temp_dir.h"
#include "support/processes/scoped_env.h"
#include "support/storages/onedrive_double.h"
#include "support/storages/s3_peer.h"
#include "support/storages/sftp_peer.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using api::OverwriteBehavior;
using api::RestoreDestination;
using Digests = std::vector<std::pair<std::string, std::string>>;

enum class Kind { LocalFolder, S3, Sftp, GoogleDrive, OneDrive };

// The enumerator's value is the index into kNames, so both lists must keep the same order: Sftp is
// 2 and kNames[2] is "Sftp". A kind added to one has to be added to the other at the same place.
std::string kind_name(Kind kind) {
  static constexpr const char* kNames[] = {"LocalFolder", "S3", "Sftp", "GoogleDrive", "OneDrive"};
  return kNames[static_cast<int>(kind)];
}

bool with_big_file(Kind kind) { return kind == Kind::LocalFolder || kind == Kind::S3; }

// Empty files, files at and just past the chunk size, a 100 MiB file, deep folders, names
// with spaces and non-ASCII characters.
void generate_tree(const fs::path& root, bool with_big_file) {
  test::write_file(root / "empty.txt", "");
  test::write_file(root / "deep/a/b/c/d/e/f/g/h/i/empty too", "");
  // 2'097'152 bytes are exactly 2 MiB. The next file has one byte more, so its second chunk holds
  // a single byte.
  test::write_random_file(root / "exactly one chunk.bin", 2'097'152, 1);
  test::write_random_file(root / "one byte more.bin", 2'097'153, 2);
  if (with_big_file) test::write_random_file(root / "big/hundred MiB.bin", 100ull << 20, 3);
  test::write_file(root / "deep/a/b/c/d/e/f/g/h/i/leaf.txt", "at the bottom\n");
  test::write_file(root / "Ünïcödé and spaces/résumé — 日本語 ñ.txt", "non-ASCII names\n");
  test::write_random_file(root / "Ünïcödé and spaces/ça va/données.bin", 300'000, 4);
}

// Each test starts from a finished first backup. SetUp readies the peer, generates the tree, adds
// the storage and runs the job, then leaves the file list in `v1_` and the expected digests in
// `digests_v1_`. A fatal failure in SetUp keeps the test body from running.
class RestoreEndToEnd : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Kind::S3:
        if (!test::s3_peer()) GTEST_FAIL() << test::missing_s3_peer_message;
        break;
      case Kind::Sftp: {
        std::string missing;
        sftp_ = test::sftp_peer(&missing);
        if (!sftp_) GTEST_FAIL() << "the SFTP peer's variables are missing (" << missing << ")";
        break;
      }
      case Kind::GoogleDrive:
        google_.emplace();
        google_->start();
        drive_root_ = google_->add_folder("Vaultmere Backups", google_->drive_root_id());
        // The endpoints are set before add_storage() and the first backup, so that requests go to
        // the double.
        world_.set_endpoints({.google = {.oauth_token_base = google_->oauth_token_base_url(),
                                         .api_base = google_->drive_api_base_url()}});
        break;
      case Kind::OneDrive:
        microsoft_.emplace();
        microsoft_->start();
        world_.set_endpoints({.microsoft = test::microsoft_endpoints(*microsoft_)});
        break;
      case Kind::LocalFolder:
        break;
    }
    // The peer has to be ready by now, because add_storage() dereferences `sftp_`, `google_` or
    // `microsoft_` without checking them.
    generate_tree(src(), with_big_file(GetParam()));
    storage_ = add_storage();
    config_ = {world_.add_config(storage_, src().string()), storage_, src().string()};
    // Taken before any restore; every later comparison goes back to these digests.
    digests_v1_ = test::tree_digests(src());
    back_up(digests_v1_.size());
    // A failed ASSERT inside back_up() returns from that function alone, so SetUp has to look for
    // it before it goes on.
    if (HasFatalFailure()) return;
    v1_ = world_.backed_up(config_);
    // The service lists every file of the tree, at version 1 and its size.
    ASSERT_EQ(v1_.size(), digests_v1_.size());
    // The two lists are compared index by index, so they must come in the same order.
    for (std::size_t i = 0; i < v1_.size(); ++i) {
      EXPECT_EQ(fs::relative(v1_[i].file_path, src()).generic_string(), digests_v1_[i].first);
      EXPECT_EQ(v1_[i].version, 1u);
      EXPECT_EQ(v1_[i].size, static_cast<std::int64_t>(fs::file_size(v1_[i].file_path)));
    }
  }

  fs::path src() const { return dir_ / "source"; }

  // A new, empty storage of the kind under test.
  Uuid add_storage() {
    switch (GetParam()) {
      case Kind::LocalFolder: {
        // The counter gives each local storage its own folder: "storage-1" takes the backup, and
        // "storage-2" is the target of the remote restore.
        auto root = dir_ / ("storage-" + std::to_string(++storages_));
        fs::create_directories(root);
        return world_.add_local_storage(root);
      }
      case Kind::S3:
        return world_.add_s3_storage();
      case Kind::Sftp:
        return world_.add_storage({test::sftp_key_credentials(*sftp_, test::fresh_sftp_root(*sftp_))});
      case Kind::GoogleDrive:
        return world_.add_storage({api::GoogleDriveCredentials{
            google_->client_id(), SecretText(google_->client_secret()), SecretText(google_->issue_refresh_token()),
            drive_root_, google_->consenting_account().id, google_->consenting_account().email}});
      case Kind::OneDrive:
        return world_.add_storage({test::onedrive_credentials(*microsoft_)});
    }
    // Reached just for a value outside the enumeration, since each case above returns.
    throw std::logic_error("unknown storage kind");
  }

  // One run of the backup job that must back up `files` files without a failure.
  void back_up(std::size_t files) {
    // One failed file is enough to stop the test, and the message shows its record. `total_files`
    // counts what this run backed up, not the size of the tree: after one file has changed, the
    // second run expects 1.
    auto records = world_.run_backup(config_);
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) ASSERT_FALSE(r.is<api::BackupResult::FileFailed>()) << json::to_json(r);
    auto completed = test::records_of<api::BackupResult::Completed>(records);
    ASSERT_EQ(completed.size(), 1u) << json::to_json(records.back());
    EXPECT_EQ(completed[0].total_files, files);
  }

  // The job's outcome is its last record, so that is the one that must be "Completed". Overwrite
  // lets a restore replace a file already at its destination.
  void restore_all(std::vector<RestoreFileSelection> files, RestoreDestination destination) {
    auto records = world_.restore(config_, std::move(files), std::move(destination), OverwriteBehavior::Overwrite);
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(test::record_name(records.back()), "Completed") << json::to_json(records.back());
  }

  // The digests of the restored objects under "vaultmere-restored/{user}/".
  Digests stored_digests(const Uuid& storage, const std::vector<RestoreFileSelection>& files) {
    Digests out;
    std::string prefix = "vaultmere-restored/" + world_.user_id().to_string() + "/";
    for (const auto& f : files) {
      std::string rel = fs::relative(f.file_path, src()).generic_string();
      auto object = world_.read_whole(storage, prefix + rel, true);
      // "absent" can't equal a SHA-256 in hex, so a missing object shows up in the comparison
      // under its own path.
      out.emplace_back(rel, object ? hex_encode(sha256(*object)) : "absent");
    }
    // Sorted because the result is compared with the tree's digests as a whole vector, in which
    // order counts.
    std::ranges::sort(out);
    return out;
  }

  test::TempDir dir_;
  test::BackupWorld world_;
  std::optional<test::SftpPeer> sftp_;
  std::optional<test::GoogleDouble> google_;
  std::string drive_root_;
  std::optional<test::MicrosoftDouble> microsoft_;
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
    // The variables have to hold while the job runs, as it looks up the download folder then. The
    // new home has no user-dirs.dirs, so the files go to "Downloads".
    test::ScopedEnv home_env("HOME", home.path().string()), config_env("XDG_CONFIG_HOME", std::nullopt);
    restore_all(v1_, {RestoreDestination::Kind::DownloadFolder, {}, {}});
  }
  EXPECT_EQ(test::tree_digests(home / "Downloads"), digests_v1_);

  auto target = add_storage();
  restore_all(v1_, {RestoreDestination::Kind::RemoteStorage, {}, target});
  EXPECT_EQ(stored_digests(target, v1_), digests_v1_);
  if (GetParam() == Kind::OneDrive) {
    // The restore names each file's size, so every file with bytes goes up as an upload
    // session rather than one put of the whole file; an empty one is a plain put.
    auto sent = microsoft_->server().requests();
    // The first backup went to the same double and is in its log too. The path prefix leaves those
    // uploads out and counts the restored files alone.
    auto restored = [&](std::string_view method, std::string_view suffix) {
      return std::count_if(sent.begin(), sent.end(), [&](const test::LoggedRequest& r) {
        return r.method == method && r.path.starts_with("/v1.0/me/drive/special/approot:/vaultmere-restored/") &&
               r.path.ends_with(suffix);
      });
    };
    auto with_bytes = std::count_if(v1_.begin(), v1_.end(), [](const auto& f) { return f.size > 0; });
    // Without this, a list with no sizes would let the next check pass by comparing zero with
    // zero. Of the seven files generated for this kind, five have bytes and two are empty, which
    // makes five sessions and two puts.
    ASSERT_GT(with_bytes, 0);
    EXPECT_EQ(restored("POST", ":/createUploadSession"), with_bytes);
    EXPECT_EQ(restored("PUT", ":/content"), static_cast<std::ptrdiff_t>(v1_.size()) - with_bytes);
  }

  // With the source gone, nothing left on disk can match by chance: each file found there
  // afterwards was written by the restore.
  fs::remove_all(src());
  restore_all(v1_, {RestoreDestination::Kind::OriginalPath, {}, {}});
  EXPECT_EQ(test::tree_digests(src()), digests_v1_);
}

TEST_P(RestoreEndToEnd, EachVersionOfAChangedFileComesBackAsItWas) {
  const fs::path changed = src() / "one byte more.bin";
  auto v1_digest = test::file_digest(changed);
  // 4096 bytes longer than before, 2'101'249 in all, so the versions differ in size as well as in
  // content.
  test::write_random_file(changed, 2'097'153 + 4096, 99);
  auto v2_digest = test::file_digest(changed);
  ASSERT_NE(v1_digest, v2_digest);
  // The other files are unchanged, so this run has one file to back up.
  back_up(1);

  auto only_changed = [&](std::uint32_t version) {
    auto listed = world_.backed_up(config_, version);
    std::erase_if(listed, [&](const auto& f) { return f.file_path != changed.string(); });
    // A lambda that returns a value cannot use ASSERT, which returns void. The check for empty
    // lists after both calls stops the test instead.
    EXPECT_EQ(listed.size(), 1u) << "version " << version;
    return listed;
  };
  auto v1 = only_changed(1), v2 = only_changed(2);
  ASSERT_FALSE(v1.empty() || v2.empty());
  EXPECT_EQ(world_.backed_up(config_).size(), v1_.size()) << "no file was added by the second version";

  // Separate folders keep both versions side by side, so neither restore can hide the other's
  // result.
  restore_all(v1, {RestoreDestination::Kind::CustomPath, (dir_ / "v1").string(), {}});
  restore_all(v2, {RestoreDestination::Kind::CustomPath, (dir_ / "v2").string(), {}});
  EXPECT_EQ(test::file_digest(dir_ / "v1/one byte more.bin"), v1_digest);
  EXPECT_EQ(test::file_digest(dir_ / "v2/one byte more.bin"), v2_digest);

  // The second version is on disk at this point. Restoring the first and then the second means
  // each restore has to change the file, and one that wrote nothing would fail its digest check.
  restore_all(v1, {RestoreDestination::Kind::OriginalPath, {}, {}});
  EXPECT_EQ(test::file_digest(changed), v1_digest);
  restore_all(v2, {RestoreDestination::Kind::OriginalPath, {}, {}});
  EXPECT_EQ(test::file_digest(changed), v2_digest);
}

// The last argument names each instance after its kind, so a failure reads "Sftp" and not an
// index.
INSTANTIATE_TEST_SUITE_P(Storages, RestoreEndToEnd,
                         testing::Values(Kind::LocalFolder, Kind::S3, Kind::Sftp, Kind::GoogleDrive, Kind::OneDrive),
                         [](const auto& kind) { return kind_name(kind.param); });

}  // namespace
}  // namespace vm
