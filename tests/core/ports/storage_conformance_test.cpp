// The rules of the storage port, once, for every storage: the five kinds (a local folder,
// S3 on the test peer, SFTP on the test peer, Google Drive and OneDrive on their loopback
// doubles), the local folder and SFTP as the factory builds them (their calls logged) and the
// in-memory storage of the tests. A new kind proves itself by joining the table of kinds.
// What is particular to one kind is tested beside its adaptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "adapters/storage/storage_factory.h"
#include "doubles/storage/memory_storage.h"
#include "ports/storage.h"
#include "support/files/temp_dir.h"
#include "support/loopback/tcp_forwarder.h"
#include "support/storages/google_drive_double.h"
#include "support/storages/onedrive_double.h"
#include "support/storages/running_double.h"
#include "support/storages/s3_peer.h"
#include "support/storages/sftp_peer.h"

namespace vm::test {
namespace {

using Storage = std::shared_ptr<const StoragePort>;

struct StorageKind {
  std::string name;
  // A fresh, empty storage; null (after saying why) when it cannot be made.
  std::function<Storage()> make;
};
void PrintTo(const StorageKind& kind, std::ostream* os) { *os << kind.name; }

const Uuid kStorageId = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();

// The adaptor an adaptor's constructor made, or null after saying why it made none.
template <class Adaptor>
std::unique_ptr<Adaptor> made(StorageResult<std::unique_ptr<Adaptor>> adaptor) {
  if (!adaptor) {
    ADD_FAILURE() << adaptor.error().to_string();
    return nullptr;
  }
  return std::move(*adaptor);
}

// `factory`: as the storage factory builds it, its calls logged.
Storage local_folder(bool factory) {
  // The folder goes when the last holder of the adaptor lets it go.
  auto dir = std::make_shared<TempDir>();
  auto adaptor =
      factory ? made(create_storage_adaptor({api::LocalFilesystemConfig{dir->path().string()}}, kStorageId, false))
              : made<StoragePort>(check_storage_root(dir->path().string()));
  if (!adaptor) return nullptr;
  return Storage(adaptor.release(), [dir](const StoragePort* p) { delete p; });
}

Storage s3_bucket() {
  const auto* peer = s3_peer();
  if (!peer) {
    ADD_FAILURE() << missing_s3_peer_message;
    return nullptr;
  }
  std::string bucket = fresh_s3_bucket_name();
  if (!create_s3_bucket(*peer, bucket)) {
    ADD_FAILURE() << "the S3 peer refused to create " << bucket;
    return nullptr;
  }
  return make_s3_adaptor(*peer, bucket);
}

Storage sftp_folder(bool factory) {
  std::string missing;
  auto peer = sftp_peer(&missing);
  if (!peer) {
    ADD_FAILURE() << "the SFTP peer's variables are missing (" << missing << ")";
    return nullptr;
  }
  auto root = fresh_sftp_root(*peer);
  if (factory) return made(create_storage_adaptor({sftp_key_credentials(*peer, root)}, kStorageId, false));
  return made(SftpStorageAdaptor::create(sftp_key_config(*peer, root)));
}

Storage google_drive() {
  auto& g = running_double<GoogleDouble>();
  // A root folder of its own gives every case an empty storage.
  std::string root = g.add_folder("Vaultmere Backups", g.drive_root_id());
  return made(GoogleDriveStorageAdaptor::create(google_drive_config(g, root), kStorageId, google_endpoints(g)));
}

Storage onedrive() {
  auto& ms = running_double<MicrosoftDouble>();
  // Every case starts from an empty App Folder.
  ms.remove("vaultmere");
  return made(OneDriveStorageAdaptor::create(onedrive_config(ms), kStorageId, microsoft_endpoints(ms)));
}

Storage memory() { return std::make_shared<MemoryStorage>(); }

const StorageKind kKinds[] = {
    {"local_folder", [] { return local_folder(false); }},
    {"s3", s3_bucket},
    {"sftp", [] { return sftp_folder(false); }},
    {"google_drive", google_drive},
    {"onedrive", onedrive},
    {"memory", memory},
    {"logged_local_folder", [] { return local_folder(true); }},
    {"logged_sftp", [] { return sftp_folder(true); }},
};

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

const std::string kUser = "0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b";
const std::string kOtherUser = "0190a7b2-3c4d-7e8f-9a0b-ffffffffffff";
std::string chunk_key(char c) { return kUser + "/" + std::string(64, c); }

std::vector<std::string> sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

class StorageConformance : public ::testing::TestWithParam<StorageKind> {
 protected:
  void SetUp() override {
    storage_ = GetParam().make();
    ASSERT_NE(storage_, nullptr) << "the storage for " << GetParam().name << " could not be made";
  }
  // The peers are shared by every test run: what a case stored does not stay there.
  void TearDown() override {
    if (!storage_) return;
    for (const auto& owner : {kUser, kOtherUser})
      if (auto keys = storage_->list(owner + "/"))
        for (const auto& key : *keys) (void)storage_->remove(key);
  }
  const StoragePort& storage() const { return *storage_; }
  void put(const std::string& key, const Bytes& data) const {
    auto r = storage().put(key, data);
    ASSERT_TRUE(r.has_value()) << key << ": " << r.error().to_string();
  }
  std::vector<std::string> listed(const std::string& prefix) const {
    auto keys = storage().list(prefix);
    EXPECT_TRUE(keys.has_value()) << prefix << ": " << keys.error().to_string();
    return keys ? sorted(std::move(*keys)) : std::vector<std::string>{"(list failed)"};
  }
  Storage storage_;
};

TEST_P(StorageConformance, AMissingKeyIsAbsentNotFoundAndRemovedAlready) {
  auto exists = storage().exists(chunk_key('0'));
  ASSERT_TRUE(exists.has_value()) << exists.error().to_string();
  EXPECT_FALSE(*exists);
  auto got = storage().get(chunk_key('0'));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageError::Kind::NotFound) << got.error().to_string();
  auto removed = storage().remove(chunk_key('0'));
  EXPECT_TRUE(removed.has_value()) << removed.error().to_string();
}

TEST_P(StorageConformance, PutThenGetReturnsTheSameBytes) {
  Bytes data = pattern(1000, 1);
  put(chunk_key('a'), data);
  EXPECT_TRUE(storage().exists(chunk_key('a')).value());
  auto got = storage().get(chunk_key('a'));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, data);
}

TEST_P(StorageConformance, PutReplacesAnExistingObjectWhateverItsSize) {
  Bytes large = pattern(5000, 2), small = pattern(10, 3);
  put(chunk_key('b'), large);
  put(chunk_key('b'), small);
  EXPECT_EQ(storage().get(chunk_key('b')).value(), small);
  put(chunk_key('b'), large);
  EXPECT_EQ(storage().get(chunk_key('b')).value(), large);
  EXPECT_EQ(listed(kUser + "/"), std::vector<std::string>{chunk_key('b')}) << "one object, not two";
}

TEST_P(StorageConformance, EmptyAndLargeObjectsRoundTrip) {
  put(chunk_key('c'), Bytes{});
  EXPECT_TRUE(storage().exists(chunk_key('c')).value());
  EXPECT_EQ(storage().get(chunk_key('c')).value(), Bytes{});
  Bytes large = pattern(5u << 20, 4);
  put(chunk_key('d'), large);
  auto got = storage().get(chunk_key('d'));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(*got == large) << "got " << got->size() << " bytes";
}

TEST_P(StorageConformance, RemoveTakesTheObjectAwayAndAgainSucceeds) {
  put(chunk_key('e'), pattern(10, 5));
  put(chunk_key('f'), pattern(10, 6));
  ASSERT_TRUE(storage().remove(chunk_key('e')).has_value());
  EXPECT_FALSE(storage().exists(chunk_key('e')).value());
  EXPECT_EQ(storage().get(chunk_key('e')).error().kind(), StorageError::Kind::NotFound);
  EXPECT_TRUE(storage().remove(chunk_key('e')).has_value());
  EXPECT_EQ(storage().get(chunk_key('f')).value(), pattern(10, 6)) << "a neighbour went too";
}

TEST_P(StorageConformance, ListAnswersTheFullKeysThatBeginWithThePrefix) {
  const std::string& other = kOtherUser;
  const std::vector<std::string> keys = {kUser + "/ab01", kUser + "/ab02", kUser + "/cd03", other + "/ab04"};
  for (std::size_t i = 0; i < keys.size(); ++i) put(keys[i], pattern(3, static_cast<std::uint32_t>(i)));
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {kUser + "/", {keys[0], keys[1], keys[2]}},     // a folder boundary
      {kUser + "/ab", {keys[0], keys[1]}},            // the beginning of a name
      {kUser + "/ab02", {keys[1]}},                   // a whole key
      {kUser + "/zz", {}},                            // no name begins so
      {other + "/", {keys[3]}},                       // another folder
      {"0190a7b2-0000-7000-8000-000000000000/", {}},  // a folder that holds nothing
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.prefix), c.keys) << c.prefix;
}

TEST_P(StorageConformance, NamesWithSpacesAndNonAsciiTextAreKeptAsGiven) {
  const std::string spaced = kUser + "/report final.txt";
  const std::string unicode = kUser + "/caf\xC3\xA9 \xE6\x97\xA5\xE8\xA8\x98";
  const std::string plain = kUser + "/report";
  const std::vector<std::string> keys = {spaced, unicode, plain};
  for (std::size_t i = 0; i < keys.size(); ++i) put(keys[i], pattern(20, static_cast<std::uint32_t>(10 + i)));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(storage().exists(keys[i]).value()) << keys[i];
    EXPECT_EQ(storage().get(keys[i]).value(), pattern(20, static_cast<std::uint32_t>(10 + i))) << keys[i];
  }
  EXPECT_EQ(listed(kUser + "/"), sorted(keys));
  EXPECT_EQ(listed(kUser + "/report "), std::vector<std::string>{spaced});
  EXPECT_EQ(listed(kUser + "/caf\xC3\xA9"), std::vector<std::string>{unicode});
  ASSERT_TRUE(storage().remove(unicode).has_value());
  EXPECT_FALSE(storage().exists(unicode).value());
  EXPECT_EQ(listed(kUser + "/"), sorted({spaced, plain}));
}

// Written in pieces of odd sizes that cross every kind's part boundaries (5 to 8 MiB parts,
// multiples of 256 or 320 KiB), with the rest of the object's own size.
void stream_in_pieces(StreamedPut& upload, const Bytes& data) {
  constexpr std::size_t kPiece = (1u << 20) + 4099;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    auto piece = std::span(data).subspan(at, std::min(kPiece, data.size() - at));
    auto written = upload.write(piece);
    ASSERT_TRUE(written.has_value()) << "at " << at << ": " << written.error().to_string();
  }
}

TEST_P(StorageConformance, AStreamedPutStoresTheWholeObjectOfManyPartsReplacingTheOldOne) {
  put(chunk_key('s'), pattern(100, 20));
  Bytes data = pattern((13u << 20) + 12345, 21);
  // With its size, as a restore begins it: OneDrive then streams too.
  auto upload = storage().begin_put(chunk_key('s'), data.size());
  ASSERT_TRUE(upload.has_value()) << upload.error().to_string();
  stream_in_pieces(**upload, data);
  EXPECT_EQ(storage().get(chunk_key('s')).value(), pattern(100, 20)) << "the object changed before finish";
  auto finished = (*upload)->finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().to_string();
  auto got = storage().get(chunk_key('s'));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(*got == data) << "got " << got->size() << " of " << data.size() << " bytes";
  EXPECT_EQ(listed(kUser + "/"), std::vector<std::string>{chunk_key('s')}) << "one object, nothing of the upload";
}

TEST_P(StorageConformance, AStreamedPutOfSmallOrNoContentStoresThatContent) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
    Bytes data = pattern(size, 22);
    auto upload = storage().begin_put(chunk_key('t'), size);
    ASSERT_TRUE(upload.has_value()) << upload.error().to_string();
    if (size != 0) {
      ASSERT_TRUE((*upload)->write(data).has_value());
    }
    auto finished = (*upload)->finish();
    ASSERT_TRUE(finished.has_value()) << size << ": " << finished.error().to_string();
    EXPECT_EQ(storage().get(chunk_key('t')).value(), data) << size;
  }
}

TEST_P(StorageConformance, AStreamedPutDroppedBeforeFinishLeavesNoObjectAndTheOldOneStands) {
  put(chunk_key('u'), pattern(100, 23));
  {
    auto upload = storage().begin_put(chunk_key('u'), (9u << 20) + 1);
    ASSERT_TRUE(upload.has_value()) << upload.error().to_string();
    stream_in_pieces(**upload, pattern((9u << 20) + 1, 24));
    auto fresh = storage().begin_put(chunk_key('v'), (9u << 20) + 1);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    stream_in_pieces(**fresh, pattern((9u << 20) + 1, 25));
  }
  EXPECT_EQ(storage().get(chunk_key('u')).value(), pattern(100, 23));
  EXPECT_FALSE(storage().exists(chunk_key('v')).value());
  EXPECT_EQ(listed(kUser + "/"), std::vector<std::string>{chunk_key('u')});
}

// Backups and collections keep their lock objects in a folder below the user's.
TEST_P(StorageConformance, LockObjectsLiveInTheUsersLocksFolder) {
  const std::string lock = kUser + "/locks/0123456789abcdef0123456789abcdef";
  const std::string other_lock = kOtherUser + "/locks/fedcba9876543210fedcba9876543210";
  put(chunk_key('1'), pattern(10, 30));
  put(lock, pattern(60, 31));
  put(other_lock, pattern(60, 32));
  put(lock, pattern(70, 33));
  EXPECT_TRUE(storage().exists(lock).value());
  EXPECT_EQ(storage().get(lock).value(), pattern(70, 33));
  EXPECT_EQ(listed(kUser + "/locks/"), std::vector<std::string>{lock});
  EXPECT_TRUE(storage().exists(chunk_key('1')).value());
  ASSERT_TRUE(storage().remove(lock).has_value());
  EXPECT_FALSE(storage().exists(lock).value());
  EXPECT_EQ(listed(kUser + "/locks/"), std::vector<std::string>{});
  EXPECT_TRUE(storage().remove(other_lock).has_value());
}

// What a look at the locks folder reads: each entry with the storage's own time of its last
// write, which a rewrite moves on, and nothing from another folder or another user.
TEST_P(StorageConformance, EntriesComeWithTheStoragesTimeOfTheirLastWrite) {
  const std::string folder = kUser + "/locks/";
  const std::string first = folder + "0123456789abcdef0123456789abcdef";
  const std::string second = folder + "fedcba9876543210fedcba9876543210";
  auto entries = [&] {
    auto got = storage().list_entries(folder);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    auto out = got.value_or(std::vector<StorageEntry>{});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
  };
  EXPECT_TRUE(entries().empty()) << "a folder that was never written holds nothing";
  put(chunk_key('2'), pattern(10, 40));
  put(kOtherUser + "/locks/00000000000000000000000000000000", pattern(10, 41));
  const auto before = std::chrono::system_clock::now();
  put(first, pattern(60, 42));
  put(second, pattern(70, 43));
  auto listed = entries();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].key, first);
  EXPECT_EQ(listed[1].key, second);
  for (const auto& entry : listed) {
    EXPECT_TRUE(entry.is_object) << entry.key;
    if (entry.size) {
      EXPECT_EQ(*entry.size, entry.key == first ? 60u : 70u) << entry.key;
    }
    // The storages here run on this computer's clock: a time far off is a misread one.
    EXPECT_LT(std::chrono::abs(entry.modified - before), std::chrono::minutes(10)) << entry.key;
  }
  // Some storages keep whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  put(first, pattern(61, 44));
  auto again = entries();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_GT(again[0].modified, listed[0].modified) << "a rewrite moves the time on";
  EXPECT_EQ(again[1].modified, listed[1].modified);
  ASSERT_TRUE(storage().remove(first).has_value());
  EXPECT_EQ(entries().size(), 1u);
  (void)storage().remove(second);
}

// What an upload under way (or one a kill cut short) has stored so far is neither an object
// nor an entry of its folder.
TEST_P(StorageConformance, AnUnfinishedPutIsNeitherAnObjectNorAnEntry) {
  const std::string lock = kUser + "/locks/0123456789abcdef0123456789abcdef";
  put(lock, pattern(60, 50));
  const std::size_t size = (9u << 20) + 1;
  auto object = storage().begin_put(chunk_key('x'), size);
  auto replacement = storage().begin_put(lock, size);
  ASSERT_TRUE(object.has_value()) << object.error().to_string();
  ASSERT_TRUE(replacement.has_value()) << replacement.error().to_string();
  stream_in_pieces(**object, pattern(size, 51));
  stream_in_pieces(**replacement, pattern(size, 52));
  EXPECT_EQ(listed(kUser + "/" + std::string(64, 'x')), std::vector<std::string>{});
  EXPECT_EQ(listed(kUser + "/locks/"), std::vector<std::string>{lock});
  auto entries = storage().list_entries(kUser + "/locks/");
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().key, lock);
  EXPECT_EQ(storage().get(lock).value(), pattern(60, 50));
}

INSTANTIATE_TEST_SUITE_P(EveryStorage, StorageConformance, ::testing::ValuesIn(kKinds),
                         [](const auto& kind) { return kind.param.name; });

// A storage that can be taken away in the middle of an upload, as a server going away or a
// drive unplugged would.
struct Cuttable {
  Storage storage;
  std::function<void()> cut;
};
struct CuttableKind {
  std::string name;
  std::function<Cuttable()> make;
};
void PrintTo(const CuttableKind& kind, std::ostream* os) { *os << kind.name; }

Cuttable cuttable_local_folder() {
  auto dir = std::make_shared<TempDir>();
  auto root = dir->path() / "storage";
  std::filesystem::create_directories(root);
  auto adaptor = made(check_storage_root(root.string()));
  if (!adaptor) return {};
  Storage storage(adaptor.release(), [dir](const StoragePort* p) { delete p; });
  return {storage, [dir, root] { std::filesystem::rename(root, dir->path() / "gone"); }};
}

// The peer behind a forwarder that, once cut, answers no connection at all.
std::function<void()> cut_forwarder(const std::shared_ptr<TcpForwarder>& forwarder) {
  return [forwarder] {
    LoopbackListener closed;
    forwarder->set_target(closed.port());
    forwarder->cut();
  };
}

Cuttable cuttable_s3_bucket() {
  const auto* peer = s3_peer();
  if (!peer) {
    ADD_FAILURE() << missing_s3_peer_message;
    return {};
  }
  std::string bucket = fresh_s3_bucket_name();
  if (!create_s3_bucket(*peer, bucket)) return {};
  auto forwarder = std::make_shared<TcpForwarder>(static_cast<std::uint16_t>(peer->port));
  auto adaptor = std::make_unique<S3StorageAdaptor>(s3_credentials(*peer, bucket), s3_route(*peer, forwarder->port()));
  Storage storage(adaptor.release(), [forwarder](const StoragePort* p) { delete p; });
  return {storage, cut_forwarder(forwarder)};
}

Cuttable cuttable_sftp_folder() {
  std::string missing;
  auto peer = sftp_peer(&missing);
  if (!peer) {
    ADD_FAILURE() << "the SFTP peer's variables are missing (" << missing << ")";
    return {};
  }
  auto forwarder = std::make_shared<TcpForwarder>(peer->port);
  auto config = sftp_key_config(*peer, fresh_sftp_root(*peer));
  config.port = forwarder->port();
  auto adaptor = made(SftpStorageAdaptor::create(std::move(config)));
  if (!adaptor) return {};
  Storage storage(adaptor.release(), [forwarder](const StoragePort* p) { delete p; });
  return {storage, cut_forwarder(forwarder)};
}

// A double of its own, whose upload pieces are then cut off after their headers.
Cuttable cuttable_google_drive() {
  auto g = std::make_shared<GoogleDouble>();
  g->start();
  std::string root = g->add_folder("Vaultmere Backups", g->drive_root_id());
  auto adaptor =
      made(GoogleDriveStorageAdaptor::create(google_drive_config(*g, root), kStorageId, google_endpoints(*g)));
  if (!adaptor) return {};
  Storage storage(adaptor.release(), [g](const StoragePort* p) { delete p; });
  return {storage,
          [g] { g->server().add_fault("PUT", "/upload/drive/v3/files", {.kind = Fault::Kind::Drop, .times = 0}); }};
}

// The same for OneDrive's upload session: its fragments are then cut off after their headers.
Cuttable cuttable_onedrive() {
  auto ms = std::make_shared<MicrosoftDouble>();
  ms->start();
  auto adaptor = made(OneDriveStorageAdaptor::create(onedrive_config(*ms), kStorageId, microsoft_endpoints(*ms)));
  if (!adaptor) return {};
  Storage storage(adaptor.release(), [ms](const StoragePort* p) { delete p; });
  return {storage, [ms] {
            for (const auto& path : ms->upload_session_paths())
              ms->server().add_fault("PUT", path, {.kind = Fault::Kind::Drop, .times = 0});
          }};
}

const CuttableKind kCuttableKinds[] = {
    {"local_folder", cuttable_local_folder}, {"s3", cuttable_s3_bucket},      {"sftp", cuttable_sftp_folder},
    {"google_drive", cuttable_google_drive}, {"onedrive", cuttable_onedrive},
};

class StreamedPutCut : public ::testing::TestWithParam<CuttableKind> {};

TEST_P(StreamedPutCut, AStorageLostInTheMiddleOfAnUploadFailsItNeverReportsItStored) {
  auto made_kind = GetParam().make();
  ASSERT_NE(made_kind.storage, nullptr);
  Bytes more = pattern(9u << 20, 27);
  auto upload = made_kind.storage->begin_put(chunk_key('w'), (9u << 20) + 3 + 2 * more.size());
  ASSERT_TRUE(upload.has_value()) << upload.error().to_string();
  stream_in_pieces(**upload, pattern((9u << 20) + 3, 26));
  made_kind.cut();
  // The loss shows at a later write or at finish; whichever, the upload ends failed.
  bool failed = false;
  for (int i = 0; i < 2 && !failed; ++i) failed = !(*upload)->write(more).has_value();
  if (!failed) failed = !(*upload)->finish().has_value();
  EXPECT_TRUE(failed) << "the upload was reported stored";
  EXPECT_FALSE((*upload)->finish().has_value()) << "a failed upload finished afterwards";
}

INSTANTIATE_TEST_SUITE_P(StorageKinds, StreamedPutCut, ::testing::ValuesIn(kCuttableKinds),
                         [](const auto& kind) { return kind.param.name; });

}  // namespace
}  // namespace vm::test
