// Whatever stands in a storage's locks folder, on every kind that can hold it: an entry
// that cannot be read as a lock record is a live lock of unknown kind until it is stale by
// the storage's clock. It keeps collections out and lets backups run, and nothing there is
// followed or walked.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "applications/storage_lock.h"
#include "support/files/odd_entries.h"
#include "support/files/temp_dir.h"
#include "support/storages/google_drive_double.h"
#include "support/storages/onedrive_double.h"
#include "support/storages/running_double.h"
#include "support/storages/s3_peer.h"
#include "support/storages/sftp_peer.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Uuid kUser = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();
const Uuid kStorageId = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-000000000001").value();
const std::string kName = "0123456789abcdef0123456789abcdef";

// One storage of a kind with one entry planted in its locks folder, `stale` dated 31 minutes
// back on the storage's clock.
struct Planted {
  std::shared_ptr<const StoragePort> storage;  // null when it could not be made
};

struct EntryMaker {
  std::string name;
  std::function<Planted(bool stale)> plant;
};

// A valid exclusive lock record at `target`, named as the entry that links to it: a listing
// that followed the link would find a collection's lock there.
void exclusive_record(const fs::path& target) {
  std::ofstream(target) << json::to_json(
      api::StorageLockRecord{.name = kName, .kind = api::StorageLockKind::Exclusive, .time = DateTime::now()});
}

// The entries a folder on this computer's disk holds, made directly in the storage's files
// (a local folder's, or the SFTP peer's, which lie here too).
std::vector<EntryMaker> disk_entries(const std::string& kind,
                                     std::function<std::pair<std::shared_ptr<const StoragePort>, fs::path>()> make) {
  std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> makers;
  for (const auto& odd : odd_entries()) makers.emplace_back(odd.name, odd.make);
  makers.emplace_back("a link to a collection's lock record", [](const fs::path& p) {
    exclusive_record(p.parent_path().parent_path() / "elsewhere");
    fs::create_symlink("../elsewhere", p);
  });
  std::vector<EntryMaker> out;
  for (auto& [name, maker] : makers)
    out.push_back({kind + ": " + name, [make, maker](bool stale) {
                     auto [storage, root] = make();
                     fs::path folder = root / kUser.to_string() / "locks";
                     fs::create_directories(folder);
                     fs::permissions(folder, fs::perms::all);
                     maker(folder / kName);
                     if (stale) set_modified(folder / kName, std::chrono::system_clock::now() - 31min);
                     return Planted{storage};
                   }});
  return out;
}

std::pair<std::shared_ptr<const StoragePort>, fs::path> local_folder() {
  auto dir = std::make_shared<TempDir>();
  auto adaptor = check_storage_root(dir->path().string()).value();
  return {std::shared_ptr<const StoragePort>(adaptor.release(), [dir](const StoragePort* p) { delete p; }),
          dir->path()};
}

std::pair<std::shared_ptr<const StoragePort>, fs::path> sftp_folder() {
  auto peer = sftp_peer();
  if (!peer) return {nullptr, {}};
  fs::path root = fresh_sftp_root(*peer);
  make_shared_dir(root);
  return {SftpStorageAdaptor::create(sftp_key_config(*peer, root)).value(), root};
}

std::vector<EntryMaker> s3_entries() {
  auto object = [](std::string name, std::string suffix, std::size_t size) {
    return EntryMaker{"s3: " + name, [suffix, size](bool) {
                        const auto* peer = s3_peer();
                        if (!peer) return Planted{};
                        std::string bucket = fresh_s3_bucket_name();
                        if (!create_s3_bucket(*peer, bucket)) return Planted{};
                        std::shared_ptr<const StoragePort> storage = make_s3_adaptor(*peer, bucket);
                        Bytes content(size, '{');
                        EXPECT_TRUE(storage->put(storage_lock_prefix(kUser) + kName + suffix, content));
                        return Planted{storage};
                      }};
  };
  // A bucket's own times cannot be moved back from here: only live entries.
  return {object("bad JSON", "", 10), object("a 17 MiB object", "", 17u << 20),
          object("an object below the folder", "/inside", 10)};
}

std::vector<EntryMaker> google_drive_entries() {
  // Drive keeps a lock as the file "locks/{name}" in the user's folder.
  auto item = [](std::string name, std::string mime) {
    return EntryMaker{
        "google_drive: " + name, [mime](bool stale) {
          auto& g = running_double<GoogleDouble>();
          std::string root = g.add_folder("Vaultmere Backups", g.drive_root_id());
          std::shared_ptr<const StoragePort> storage =
              GoogleDriveStorageAdaptor::create(google_drive_config(g, root), kStorageId, google_endpoints(g)).value();
          EXPECT_TRUE(storage->put(kUser.to_string() + "/seed", Bytes{}));
          auto user_folder = g.at_path(root, {"vaultmere", kUser.to_string()});
          EXPECT_TRUE(user_folder);
          if (stale) g.set_clock_offset(-31min);
          if (mime == kDriveFolderMimeType)
            g.add_folder("locks/" + kName, user_folder->id);
          else
            g.add_file("locks/" + kName, user_folder->id, "{\"name\":", mime);
          g.set_clock_offset({});
          return Planted{storage};
        }};
  };
  return {item("a folder", std::string(kDriveFolderMimeType)),
          item("a Google document", "application/vnd.google-apps.document"),
          item("bad JSON", "application/octet-stream")};
}

std::vector<EntryMaker> onedrive_entries() {
  auto item = [](std::string name, bool folder) {
    return EntryMaker{
        "onedrive: " + name, [folder](bool stale) {
          auto& ms = running_double<MicrosoftDouble>();
          ms.remove("vaultmere");
          std::shared_ptr<const StoragePort> storage =
              OneDriveStorageAdaptor::create(onedrive_config(ms), kStorageId, microsoft_endpoints(ms)).value();
          std::string path = "vaultmere/" + kUser.to_string() + "/locks/" + kName;
          if (stale) ms.set_clock_offset(-31min);
          if (folder) {
            ms.add_folder(path);
            ms.put_file(path + "/inside", "x");
          } else {
            ms.put_file(path, "{\"name\":");
          }
          ms.set_clock_offset({});
          return Planted{storage};
        }};
  };
  return {item("a folder", true), item("bad JSON", false)};
}

std::vector<EntryMaker> every_entry() {
  std::vector<EntryMaker> all = disk_entries("local_folder", local_folder);
  for (auto& e : disk_entries("sftp", sftp_folder)) all.push_back(std::move(e));
  for (auto* more : {&s3_entries, &google_drive_entries, &onedrive_entries})
    for (auto& e : (*more)()) all.push_back(std::move(e));
  return all;
}

class LocksFolder : public ::testing::TestWithParam<EntryMaker> {};

std::string test_name(const ::testing::TestParamInfo<EntryMaker>& info) {
  std::string name;
  for (char c : info.param.name) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

TEST_P(LocksFolder, AnEntryThatIsNoLockRecordKeepsCollectionsOutAndLetsBackupsRunUntilItIsStale) {
  auto live = GetParam().plant(false);
  ASSERT_NE(live.storage, nullptr) << "the storage could not be made (is its peer running?)";
  {
    auto backup = acquire_backup_lock(live.storage, kUser, {}, WhenCollecting::Fail);
    EXPECT_TRUE(backup) << backup.error().to_string();
  }
  auto refused = acquire_collection_lock(live.storage, kUser);
  ASSERT_FALSE(refused) << "a collection started beside it";
  EXPECT_EQ(refused.error().message(), kStorageBusyForCollection);

  if (GetParam().name.starts_with("s3:")) return;  // its dates cannot be moved back
  auto stale = GetParam().plant(true);
  ASSERT_NE(stale.storage, nullptr);
  auto collection = acquire_collection_lock(stale.storage, kUser);
  EXPECT_TRUE(collection) << "30 minutes after its last write it no longer counts: " << collection.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(EveryKind, LocksFolder, ::testing::ValuesIn(every_entry()), test_name);

}  // namespace
}  // namespace vm::test
