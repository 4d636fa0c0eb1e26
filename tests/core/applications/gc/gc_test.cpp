// Garbage collection against the service double and real storages: versions that the backup
// job made, binned past the retention, lose the chunks no other version uses, on the
// storage and at the service;
// single failed deletions are tolerated, everything else ends the run.
#include "applications/gc/garbage_collection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "applications/storage_lock.h"
#include "domain/hash.h"
#include "log/log.h"
#include "support/backup/backup_world.h"
#include "support/files/bytes.h"
#include "support/files/odd_entries.h"
#include "support/files/temp_dir.h"
#include "support/storages/s3_peer.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Size of the "shared" file below: at exactly 2 MiB it fills the first chunk of both joined files,
// and each tail falls into a second chunk of its own.
constexpr std::uint64_t kChunk = 2 * 1024 * 1024;

// An empty pause holds no lease, so a run starts at once and has nothing to release at its end.
StorageResult<BackupPause> no_backups_running() { return BackupPause(); }

// A signed-in account with a local-folder storage, for collections of seeded orphans.
struct GarbageCollectionFixture {
  // The folder has to exist before a run: a storage whose folder is missing ends the collection
  // with an error, as one of the failure cases below shows.
  GarbageCollectionFixture() {
    fs::create_directories(dir / "storage");
    storage = world.add_local_storage(dir / "storage");
  }

  std::string user() const { return world.user_id().to_string(); }
  StorageResult<GcSummary> collect(const WaitForBackups& wait = no_backups_running) {
    return run_garbage_collection_core(world.services(), world.dek(), wait, world.storages());
  }
  // An orphaned chunk record at the service whose object lies in `on`.
  std::string orphan(const Uuid& on, int seed, bool store_object = true) {
    // The seed sets both the bytes and the length, so chunks of different seeds have different
    // hashes and sizes. Seed 3 gives 103 bytes, which lets a test tell from the freed total which
    // chunks were counted.
    auto content = test::counting_bytes(100 + seed, static_cast<std::uint8_t>(seed));
    auto hash = sha256(content);
    std::string key = user() + "/" + hex_encode(hash);
    // With store_object false only the service's record exists, as if the object had already left
    // the storage.
    if (store_object) {
      EXPECT_TRUE(world.storage(on)->put(key, content));
    }
    // The record carries the same hash the key was built from, so the run can find the object; the
    // key is also kept under the returned id for later checks.
    auto id = world.service().seed_orphaned_chunk(user(), {on.to_string(), test::ServiceBytes(hash.begin(), hash.end()),
                                                           content.size(), std::nullopt, std::nullopt});
    keys[id] = key;
    return id;
  }
  // Takes an id that orphan() returned, because the key is looked up in the map filled there.
  bool stored(const Uuid& on, const std::string& chunk_id) { return world.storage(on)->exists(keys[chunk_id]).value(); }
  // Counts from the start of the fixture, not per run, so a test with two runs sees their sum.
  std::size_t requests(std::string_view path) { return world_http().count("POST", path); }
  test::LoopbackHttpServer& world_http() { return world.service().http(); }

  // Declared before the world, so the folder outlives the storages and services that use it.
  test::TempDir dir;
  test::BackupWorld world;
  Uuid storage;
  std::map<std::string, std::string> keys;
};

// The fixture is a plain struct, not a test class, so that the failure cases below can also build
// a new one for each case.
class GarbageCollection : public testing::Test, protected GarbageCollectionFixture {};

// The parameter chooses the storage: true for S3, false for a local folder.
class BinAndCollection : public testing::TestWithParam<bool> {};

TEST_P(BinAndCollection, AVersionPastTheRetentionLosesOnlyTheChunksNoOtherVersionUses) {
  test::TempDir dir;
  test::BackupWorld world;
  bool s3 = GetParam();
  // A missing S3 peer fails the test rather than skipping it, so a run without one cannot pass
  // unnoticed.
  if (s3 && !test::s3_peer()) GTEST_FAIL() << test::missing_s3_peer_message;
  fs::create_directories(dir / "storage");
  auto storage = s3 ? world.add_s3_storage() : world.add_local_storage(dir / "storage");
  test::BackupConfigRef config{world.add_config(storage, (dir / "src").string()), storage, (dir / "src").string()};

  // "binned" and "kept" share their first chunk; "fresh" is binned too late to be collected.
  test::write_random_file(dir / "shared", kChunk, 1);
  test::write_random_file(dir / "tail-binned", 1000, 2);
  test::write_random_file(dir / "tail-kept", 3000, 3);
  // Puts the shared 2 MiB in front of a tail, so "binned" is 2,097,152 + 1,000 bytes and "kept" is
  // 2,097,152 + 3,000.
  auto join = [&](const std::string& name, const std::string& tail) {
    test::write_file(dir / "src" / name, test::read_file(dir / "shared") + test::read_file(dir / tail));
  };
  join("binned", "tail-binned");
  join("kept", "tail-kept");
  test::write_random_file(dir / "src/fresh", 500, 4);
  auto backup = world.run_backup(config);
  ASSERT_EQ(test::records_of<api::BackupResult::Completed>(backup).size(), 1u) << json::to_json(backup.back());
  auto files = world.backed_up(config);
  ASSERT_EQ(files.size(), 3u);
  // Sorted by path.
  auto binned = files[0], fresh = files[1], kept = files[2];
  ASSERT_TRUE(binned.file_path.ends_with("binned") && fresh.file_path.ends_with("fresh") &&
              kept.file_path.ends_with("kept"));
  // Storage keys of a version's chunks in the order the service lists them: for the joined files,
  // index 0 is the shared chunk and index 1 the tail.
  auto chunk_keys = [&](const RestoreFileSelection& s) {
    std::vector<std::string> out;
    auto listed = world.services().chunk_api.version_chunks(s.version_id).value();
    for (const auto& c : listed.chunks) out.push_back(c.storage_meta.object_store.key);
    return out;
  };
  auto binned_keys = chunk_keys(binned);
  auto kept_keys = chunk_keys(kept);
  auto fresh_keys = chunk_keys(fresh);
  // The rest of the test depends on this: if the two versions did not share a chunk, nothing would
  // show that a chunk still in use is spared.
  ASSERT_EQ(binned_keys[0], kept_keys[0]);

  // The order of binning and clock moves sets the ages: when the collection runs, "binned" has
  // been in the bin for 33 days and "fresh" for 2, so only the first is past the retention.
  ASSERT_TRUE(world.services().remote_file_version_api.move_to_bin(binned.version_id));
  world.service().advance(24h * 31);
  ASSERT_TRUE(world.services().remote_file_version_api.move_to_bin(fresh.version_id));
  world.service().advance(24h * 2);

  auto summary = run_garbage_collection_core(world.services(), world.dek(), no_backups_running, world.storages());
  ASSERT_TRUE(summary) << summary.error().to_string();
  // One version goes, but only one of its two chunks, because "kept" still uses the first. The
  // freed bytes are therefore the 1,000 of the tail.
  EXPECT_EQ(summary->versions_deleted, 1u);
  EXPECT_EQ(summary->chunks_deleted, 1u);
  EXPECT_EQ(summary->storage_freed_bytes, 1000);
  auto objects = world.storage(storage);
  EXPECT_FALSE(objects->exists(binned_keys[1]).value()) << "the binned version's own chunk stays on the storage";
  for (const auto& key : {kept_keys[0], kept_keys[1], fresh_keys[0]}) EXPECT_TRUE(objects->exists(key).value()) << key;

  auto run = world.service().gc_runs(world.user_id().to_string()).back();
  EXPECT_EQ(run.status, "Completed");
  ASSERT_EQ(run.chunks.size(), 1u);
  EXPECT_TRUE(run.chunks[0].deleted_from_storage);
  // Of the four distinct chunks, the shared one, the tail of "kept" and the one of "fresh" remain.
  EXPECT_EQ(world.service().chunks(world.user_id().to_string()).size(), 3u);

  // The versions left, the one brought back from the bin too, restore bit-exact.
  ASSERT_TRUE(world.services().remote_file_version_api.restore_from_bin(fresh.version_id));
  auto records =
      world.restore(config, {fresh, kept}, {api::RestoreDestination::Kind::CustomPath, (dir / "out").string(), {}});
  EXPECT_EQ(test::record_name(records.back()), "Completed") << json::to_json(records.back());
  for (const auto* name : {"kept", "fresh"})
    EXPECT_EQ(test::file_digest(dir / "out" / name), test::file_digest(dir / "src" / name)) << name;
  // Restoring the collected version must end in a Failed record, even though its first chunk is
  // still on the storage.
  records = world.restore(config, {binned}, {api::RestoreDestination::Kind::CustomPath, (dir / "gone").string(), {}});
  EXPECT_EQ(test::record_name(records.back()), "Failed") << "a deleted version cannot be restored";
}

INSTANTIATE_TEST_SUITE_P(Storages, BinAndCollection, testing::Values(false, true),
                         [](const auto& kind) { return kind.param ? "S3" : "LocalFolder"; });

TEST_F(GarbageCollection, NothingOrphanedMeansNothingIsDeletedOrConfirmed) {
  log::ScopedCapture log;
  auto summary = collect();
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->chunks_deleted, 0u);
  // The account's one storage is fetched only to be locked before the service is asked.
  EXPECT_EQ(requests("/api/remote_storage/get"), 1u);
  EXPECT_TRUE(world.storage(storage)->list(storage_lock_prefix(world.user_id())).value().empty());
  EXPECT_EQ(requests("/api/gc/confirm_chunk_deletions"), 0u);
  EXPECT_TRUE(log.contains("GC collect complete gc_run_id=" + summary->gc_run_id.to_string() +
                           " versions_deleted=0 orphaned_chunks=0"));
  // The service's answer is logged as "GC collect complete", while "GC complete" is a separate
  // line that a run with nothing to delete does not write.
  EXPECT_FALSE(log.contains("GC complete"));
  EXPECT_EQ(json::to_json(*summary), R"({"gc_run_id":")" + summary->gc_run_id.to_string() +
                                         R"(","versions_deleted":0,"chunks_deleted":0,"storage_freed_bytes":0})");
}

TEST_F(GarbageCollection, AChunkThatWillNotGoIsLeftForTheNextRunAndAGoneOneIsConfirmed) {
  auto deleted = orphan(storage, 1);
  auto stuck = orphan(storage, 2);
  auto gone = orphan(storage, 3, false);
  auto last = orphan(storage, 4);
  // A folder in place of the object: the local storage cannot delete it.
  fs::remove(dir / "storage" / keys[stuck]);
  // Writing a file below the key turns the key into a folder that is not empty, which a plain file
  // deletion cannot remove.
  test::write_file(dir / "storage" / keys[stuck] / "blocker", "x");
  log::ScopedCapture log;

  auto summary = collect();
  ASSERT_TRUE(summary) << summary.error().to_string();
  // The three are "deleted", "gone" and "last": the run goes on past the stuck chunk, and an
  // object that is already missing counts as deleted.
  EXPECT_EQ(summary->chunks_deleted, 3u);
  // 308 bytes in all. The 103 of "gone" are included although no object was there, so the sum
  // follows the sizes recorded at the service.
  EXPECT_EQ(summary->storage_freed_bytes, 101 + 103 + 104);
  EXPECT_FALSE(stored(storage, deleted));
  EXPECT_FALSE(stored(storage, last));
  auto confirm = world_http().requests_to("POST", "/api/gc/confirm_chunk_deletions");
  ASSERT_EQ(confirm.size(), 1u);
  // The confirmation is one request that names the chunks in the order they were seeded and leaves
  // out the stuck one, so the service keeps its record for a later run.
  EXPECT_EQ(confirm[0].body, R"({"gc_run_id":")" + summary->gc_run_id.to_string() + R"(","chunk_ids":[")" + deleted +
                                 R"(",")" + gone + R"(",")" + last + R"("]})");
  EXPECT_TRUE(log.contains("Failed to delete orphaned chunk from storage, will retry next GC chunk_id=" + stuck));
  EXPECT_TRUE(log.contains("Some orphaned chunks could not be deleted from storage failed=1"));
  // Four chunks on one storage cost a single fetch of it, which serves both the locking and the
  // deletions.
  EXPECT_EQ(requests("/api/remote_storage/get"), 1u);

  // With the folder cleared away the object is simply missing, so the second run treats it like
  // "gone" above.
  fs::remove_all(dir / "storage" / keys[stuck]);
  auto again = collect();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chunks_deleted, 1u) << "the stuck chunk comes back and is confirmed once gone";
  EXPECT_TRUE(world.service().chunks(user()).empty());
}

TEST_F(GarbageCollection, ChunksAreDeletedStorageByStorage) {
  fs::create_directories(dir / "second");
  auto second = world.add_local_storage(dir / "second");
  // Seeded alternately on the two storages, so that deleting in the order of the records would
  // give a1, b1, a2.
  auto a1 = orphan(storage, 1);
  auto b1 = orphan(second, 2);
  auto a2 = orphan(storage, 3);
  log::ScopedCapture log;
  auto summary = collect();
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->chunks_deleted, 3u);
  // One fetch for each storage, not one for each of the three chunks.
  EXPECT_EQ(requests("/api/remote_storage/get"), 2u);
  auto text = log.text();
  auto at = [&](const std::string& id) { return text.find("Deleted orphaned chunk from storage chunk_id=" + id); };
  // Positions in the log text stand for the order of deletion: both chunks of the first storage
  // come before the one of the second.
  EXPECT_LT(at(a1), at(a2));
  EXPECT_LT(at(a2), at(b1));
  for (const auto& [on, id] : {std::pair{storage, a1}, {second, b1}, {storage, a2}}) EXPECT_FALSE(stored(on, id));
}

TEST_F(GarbageCollection, AnotherHoldersLiveLockOnAnyStorageEndsTheRunBeforeTheServiceIsAsked) {
  fs::create_directories(dir / "second");
  auto second = world.add_local_storage(dir / "second");
  auto chunk = orphan(storage, 1);
  // A backup elsewhere holds the second storage; a stale lock on the first (a killed holder's)
  // does not count. Their ages are the storage's; the times their writers wrote in them are a
  // day off and judge nothing.
  auto other_lock = [&](const Uuid& on, const fs::path& root, std::string kind, std::chrono::minutes age) {
    // A different letter for each kind gives the two locks names of their own, 32 characters long.
    std::string name(32, kind == "Shared" ? 'b' : 'c');
    // The written times point the wrong way on purpose: the live lock claims to be a day old and
    // the stale one a day in the future. A run that judged by them would reach the opposite
    // result.
    std::string text = json::to_json(
        api::StorageLockRecord{name, kind == "Shared" ? api::StorageLockKind::Shared : api::StorageLockKind::Exclusive,
                               DateTime::now() + (kind == "Shared" ? -24h : 24h)});
    std::string key = storage_lock_prefix(world.user_id()) + name;
    EXPECT_TRUE(world.storage(on)->put(key, Bytes(text.begin(), text.end())));
    // Has to follow the put, because writing the object sets its modification time to the present.
    test::set_modified(root / key, std::chrono::system_clock::now() - age);
    return key;
  };
  // The ages lie on either side of the limit for a stale lock: 31 minutes no longer counts, 1
  // minute does.
  auto stale = other_lock(storage, dir / "storage", "Exclusive", 31min);
  auto live = other_lock(second, dir / "second", "Shared", 1min);

  auto refused = collect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Validation error: " + std::string(kStorageBusyForCollection));
  // The locks are settled before the service is asked, so a refused run starts no collection there
  // and the orphan keeps its object.
  EXPECT_EQ(requests("/api/gc/collect"), 0u);
  EXPECT_TRUE(stored(storage, chunk));
  EXPECT_FALSE(world.storage(storage)->exists(stale).value()) << "the stale lock was cleared on the way";
  EXPECT_EQ(world.storage(storage)->list(storage_lock_prefix(world.user_id())).value().size(), 0u)
      << "the run's own lock is gone again";

  // Once the other holder's lock is gone, the same orphan is collected, which shows that the
  // refused run changed nothing about it.
  ASSERT_TRUE(world.storage(second)->remove(live));
  auto summary = collect();
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->chunks_deleted, 1u);
  for (const auto& on : {storage, second})
    EXPECT_TRUE(world.storage(on)->list(storage_lock_prefix(world.user_id())).value().empty());
}

// A put killed half-way leaves its temporary file, which no listing takes for an object and
// nothing else removes: the next collection does, once it is a day old by the storage's clock.
TEST_F(GarbageCollection, WhatKilledPutsLeftMoreThanADayAgoGoesWithTheNextCollection) {
  const auto now = std::chrono::system_clock::now();
  const fs::path root = dir / "storage";
  // Creates the file first and sets its age afterwards, since writing it would reset the
  // modification time.
  auto leftover = [&](const fs::path& at, std::chrono::hours age) {
    fs::create_directories(at.parent_path());
    std::ofstream(at) << "half";
    test::set_modified(at, now - age);
    return at;
  };
  // The sweep reaches the user's own folder, the locks below it and the user's part of the
  // restored files, at any depth these paths show; 25 hours is just past the one-day limit.
  const std::vector<fs::path> old = {
      leftover(root / user() / ".vaultmere-partial-00000000000000a1", 25h),
      leftover(root / user() / "locks" / ".vaultmere-partial-00000000000000a2", 48h),
      leftover(root / "vaultmere-restored" / user() / "photos" / ".vaultmere-partial-00000000000000a3", 25h),
  };
  // Two reasons to be spared: the first file is only 23 hours old, and the second, though 48 hours
  // old, lies in a folder named by another id.
  const std::vector<fs::path> kept = {
      leftover(root / user() / ".vaultmere-partial-00000000000000b1", 23h),  // a put that may go on
      leftover(root / "0190a7b2-0000-7000-8000-000000000000" / ".vaultmere-partial-00000000000000c1", 48h),
  };
  auto chunk = orphan(storage, 1);

  auto summary = collect();
  ASSERT_TRUE(summary) << summary.error().to_string();
  // Only the orphaned chunk is counted; the three leftovers removed in the same run do not add to
  // the number.
  EXPECT_EQ(summary->chunks_deleted, 1u);
  for (const auto& path : old) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_FALSE(stored(storage, chunk));
}

TEST(GarbageCollectionFailures, AnyOtherFailureEndsTheRunWithoutConfirming) {
  struct Case {
    std::string name;
    // Arranges one orphaned chunk (or none) on a storage of its own kind of trouble.
    std::function<void(GarbageCollectionFixture&)> arrange;
    // Compared as a prefix, because some messages go on with details such as a path.
    std::string error;
    // Confirmation requests expected at the service. It stays 0 unless the confirmation itself is
    // what fails: that request arrives and is counted before it is refused.
    std::size_t confirmations = 0;
  };
  const Case cases[] = {
      {"credentials under another key",
       [](GarbageCollectionFixture& t) {
         // The storage's credentials are encrypted under a key other than the one the run is
         // given, so they cannot be opened and no storage can be reached.
         SecretKey other = generate_key();
         t.orphan(t.world.add_storage(api::StorageCredentials{api::LocalFilesystemConfig{(t.dir / "storage").string()}},
                                      &other),
                  1, false);
       },
       "Internal error: Encryption failed"},
      {"a storage folder that is gone",
       [](GarbageCollectionFixture& t) { t.orphan(t.world.add_local_storage(t.dir / "missing"), 2, false); },
       "Not found: storage directory does not exist: "},
      {"a storage the service no longer has",
       [](GarbageCollectionFixture& t) {
         // The object is really stored here, so the error can only come from the refused fetch of
         // the storage.
         t.orphan(t.storage, 3);
         t.world_http().add_fault("POST", "/api/remote_storage/get",
                                  {.status = 404, .body = R"({"type":"NotFound","data":{"resource":"storage"}})"});
       },
       "Not found: The requested storage was not found."},
      {"the confirmation refused",
       [](GarbageCollectionFixture& t) {
         t.orphan(t.storage, 4);
         t.world_http().add_fault("POST", "/api/gc/confirm_chunk_deletions",
                                  {.status = 500, .body = R"({"type":"Internal"})"});
       },
       "Internal error: Something went wrong. Please try again.", 1},
      {"the collection refused",
       [](GarbageCollectionFixture& t) {
         // No orphan is needed, since the run ends at the collect request, before any chunk is
         // known.
         t.world_http().add_fault("POST", "/api/gc/collect", {.status = 500, .body = R"({"type":"Internal"})"});
       },
       "Internal error: Something went wrong. Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that faults, seeded chunks and request counts do not carry
    // over to the next.
    GarbageCollectionFixture t;
    c.arrange(t);
    log::ScopedCapture log;
    auto summary = t.collect();
    ASSERT_FALSE(summary);
    EXPECT_TRUE(summary.error().to_string().starts_with(c.error)) << summary.error().to_string();
    EXPECT_EQ(t.requests("/api/gc/confirm_chunk_deletions"), c.confirmations);
    EXPECT_FALSE(log.contains("GC complete"));
  }
}

TEST_F(GarbageCollection, TheRunWaitsForBackupsAndHoldsThemBackUntilItEnds) {
  orphan(storage, 1);
  std::vector<std::string> events;
  // Reports the moment it is destroyed. The run holds it through the pause, so the callback fires
  // when the last owner of the pause lets go.
  struct Lease {
    explicit Lease(std::function<void()> f) : on_drop(std::move(f)) {}
    ~Lease() { on_drop(); }
    std::function<void()> on_drop;
  };
  auto summary = collect([&]() -> StorageResult<BackupPause> {
    // The count is taken before the run asks the service, so 0 requests so far plus 1 gives
    // "waited before collection 1"; waiting too late would give 2.
    events.push_back("waited before collection " + std::to_string(requests("/api/gc/collect") + 1));
    // make_shared builds the lease in place; a temporary copy would run the destructor as well and
    // add a second "released" event.
    return BackupPause(std::make_shared<Lease>([&] {
      events.push_back("released after confirmation " + std::to_string(requests("/api/gc/confirm_chunk_deletions")));
    }));
  });
  ASSERT_TRUE(summary);
  // The 1 in the second event proves the order: the confirmation had already reached the service
  // when the pause was released.
  EXPECT_EQ(events, (std::vector<std::string>{"waited before collection 1", "released after confirmation 1"}));

  // A wait that fails ends the run with its own error, passed on unchanged. The request count
  // below is still the 1 from the first run.
  auto refused = collect([] { return StorageResult<BackupPause>(std::unexpected(StorageError::internal("stopped"))); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Internal error: stopped");
  EXPECT_EQ(requests("/api/gc/collect"), 1u) << "a run that could not wait asked the service nothing";
}

}  // namespace
}  // namespace vm
