// One file restored from chunk objects in a real local-folder storage: chunk lists that do
// not make up the version are refused, every chunk is verified before it counts, and the
// target holds either its old content or the whole new file, even when the restore dies.
#include "applications/restore/restore_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "domain/dek.h"
#include "domain/hash.h"
#include "doubles/storage/faulty_storage.h"
#include "support/backup/backup_world.h"
#include "support/expect_error.h"
#include "support/files/bytes.h"
#include "support/files/file_modes.h"
#include "support/files/temp_dir.h"
#include "support/processes/watchdog.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Uuid kUser = *Uuid::parse("0190f0c2-7a3b-7c4d-8e5f-0123456789ab");
const Uuid kVersion = *Uuid::parse("0190f0c2-7a3b-7c4d-8e5f-00000000000f");

struct Reports {
  std::vector<ChunkRestored> chunks;
  std::optional<FileWritten> written;
  std::optional<StorageError> error;
};

// The temporary files of restores in `folder`.
std::vector<fs::path> temporary_files(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".vaultmere-") && name.ends_with(".tmp")) found.push_back(e.path());
  }
  return found;
}

// Files written under a temporary name from the start, as where the file system has no
// unnamed files, for as long as it lives.
struct NamedTemporaryFiles {
  NamedTemporaryFiles() { allow_unnamed_restored_files(false); }
  ~NamedTemporaryFiles() { allow_unnamed_restored_files(true); }
  NamedTemporaryFiles(const NamedTemporaryFiles&) = delete;
  NamedTemporaryFiles& operator=(const NamedTemporaryFiles&) = delete;
};

// The size of the file without a name that process `pid` has open in `folder`, if it has one.
std::optional<std::uintmax_t> unnamed_file_of(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  const std::string prefix = folder.string() + "/#";
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(e.path(), link_ec).string();
    if (link_ec || !target.starts_with(prefix) || !target.ends_with(" (deleted)")) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) return static_cast<std::uintmax_t>(st.st_size);
  }
  return std::nullopt;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

class RestoreFile : public testing::Test {
 protected:
  RestoreFile() : storage_(std::make_shared<LocalFsStorageAdaptor>(dir_ / "storage")) {
    fs::create_directories(dir_ / "storage");
  }

  std::vector<api::RestoreChunkInfo> store(const Bytes& content, std::size_t chunk_size = 1000) {
    return test::store_chunks(*storage_, key_, kUser, content, chunk_size);
  }

  // `target` below `base` (the test's folder unless given).
  static RestoreTarget below(const fs::path& base, const fs::path& target) {
    return {ContainedFolder::open(base).value(), target.lexically_relative(base), target};
  }
  RestoreTarget below_dir(const fs::path& target) const { return below(dir_.path(), target); }

  Reports restore(std::vector<api::RestoreChunkInfo> chunks, const fs::path& target,
                  std::shared_ptr<const StoragePort> source = nullptr, const SecretKey* key = nullptr) {
    return restore_to(std::move(chunks), below_dir(target), std::move(source), key);
  }
  Reports restore_to(std::vector<api::RestoreChunkInfo> chunks, RestoreTarget target,
                     std::shared_ptr<const StoragePort> source = nullptr, const SecretKey* key = nullptr) {
    auto reports =
        restore_file(source ? source : storage_, std::move(chunks), std::move(target), (key ? *key : key_).clone());
    Reports run;
    while (auto report = reports.receive()) {
      if (!*report)
        run.error = report->error();
      else if (auto* chunk = std::get_if<ChunkRestored>(&**report))
        run.chunks.push_back(*chunk);
      else
        run.written = std::get<FileWritten>(**report);
    }
    return run;
  }

  fs::path object_path(const api::RestoreChunkInfo& chunk) const {
    return dir_ / "storage" / chunk.storage_meta.object_store.key;
  }

  test::TempDir dir_;
  std::shared_ptr<const StoragePort> storage_;
  SecretKey key_ = generate_key();
};

// Waits (up to 10 s) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(CompleteChunkList, SortsByIndexAndRefusesListsThatDoNotMakeUpTheVersion) {
  auto chunk = [](std::int32_t index, std::int64_t size) {
    api::RestoreChunkInfo c;
    c.chunk_index = index;
    c.size = size;
    return c;
  };
  auto sorted = complete_chunk_list({chunk(2, 5), chunk(0, 10), chunk(1, 10)}, kVersion, 25);
  ASSERT_TRUE(sorted) << sorted.error().to_string();
  EXPECT_EQ((std::vector<std::int32_t>{(*sorted)[0].chunk_index, (*sorted)[1].chunk_index, (*sorted)[2].chunk_index}),
            (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_TRUE(complete_chunk_list({}, kVersion, 0));

  const std::string prefix = "Chunk list of file version " + kVersion.to_string() + " ";
  struct Case {
    std::vector<api::RestoreChunkInfo> chunks;
    std::int64_t size;
    std::string message;
  };
  const Case cases[] = {
      {{chunk(0, 10), chunk(2, 10)}, 20, "lacks chunk 1"},
      {{chunk(1, 10), chunk(2, 10)}, 20, "lacks chunk 0"},
      {{chunk(0, 10), chunk(1, 10), chunk(1, 10)}, 30, "repeats chunk 1"},
      {{chunk(-1, 10), chunk(0, 10)}, 20, "has the invalid index -1"},
      {{chunk(0, 10), chunk(1, 10)}, 21, "holds 20 bytes, not the version's 21"},
      {{}, 5, "holds 0 bytes, not the version's 5"},
      {{chunk(0, -10), chunk(1, 30)}, 20, "gives chunk 0 the size -10"},
  };
  for (const auto& c : cases) {
    auto r = complete_chunk_list(c.chunks, kVersion, c.size);
    ASSERT_FALSE(r) << c.message;
    test::expect_internal(r.error(), prefix + c.message);
  }
}

TEST_F(RestoreFile, ReplacesTheTargetByRenamingNeverWritingInPlace) {
  auto content = test::counting_bytes(3500);
  auto target = dir_ / "out/report.docx";
  test::write_file(target, "old content");
  fs::create_hard_link(target, dir_ / "old-inode");
  auto run = restore(store(content), target);
  ASSERT_FALSE(run.error) << run.error->to_string();
  ASSERT_EQ(run.chunks.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(run.chunks[i].chunk_index, i);
    EXPECT_EQ(run.chunks[i].size, i < 3 ? 1000u : 500u);
  }
  EXPECT_EQ(test::read_file(target), std::string(content.begin(), content.end()));
  EXPECT_EQ(test::read_file(dir_ / "old-inode"), "old content") << "the old file was written in place";
  EXPECT_TRUE(temporary_files(dir_ / "out").empty());
  ASSERT_TRUE(run.written);
  EXPECT_EQ(run.written->shown, target);
  EXPECT_FALSE(run.written->kept);
}

TEST_F(RestoreFile, AnEmptyVersionBecomesAnEmptyFileInNewFolders) {
  auto target = dir_ / "new/deep/er/empty.txt";
  auto run = restore({}, target);
  ASSERT_FALSE(run.error) << run.error->to_string();
  EXPECT_TRUE(run.chunks.empty());
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(RestoreFile, AFailingChunkLeavesTheTargetAndItsFolderAsTheyWere) {
  auto content = test::counting_bytes(3000, 7);
  SecretKey other = generate_key();
  struct Case {
    std::string name;
    std::function<void(std::vector<api::RestoreChunkInfo>&)> spoil;
    std::string message;  // of chunk 1; empty: checked by kind only
    const SecretKey* key = nullptr;
  };
  const std::string digest = hex_encode(sha256(std::span(content).subspan(1000, 1000)));
  std::vector<Case> cases = {
      {"one byte of the object changed",
       [&](auto& chunks) {
         auto path = object_path(chunks[1]);
         auto bytes = test::read_file(path);
         bytes[bytes.size() / 2] ^= 0x01;
         test::write_file(path, bytes);
       },
       "Encryption failed"},
      {"another key", [](auto&) {}, "Encryption failed", &other},
      {"object gone", [&](auto& chunks) { fs::remove(object_path(chunks[1])); }, ""},
      {"no encryption metadata", [](auto& chunks) { chunks[1].storage_meta.object_store.encryption.reset(); },
       "Chunk 1 has no encryption metadata — cannot decrypt"},
      {"an 11-byte nonce", [](auto& chunks) { chunks[1].storage_meta.object_store.encryption->nonce.pop_back(); }, ""},
      {"another recorded hash", [](auto& chunks) { chunks[1].hash[0] ^= 0xFF; }, ""},
      {"a recorded hash of 31 bytes", [](auto& chunks) { chunks[1].hash.pop_back(); },
       "Chunk 1 hash mismatch: expected " + digest.substr(0, 62) + ", got " + digest},
      {"another recorded size", [](auto& chunks) { chunks[1].size = 999; },
       "Chunk 1 holds 1000 bytes, not the recorded 999"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = store(content);
    c.spoil(chunks);
    auto kept = dir_ / "kept/data.bin";
    test::write_file(kept, "previous");
    auto run = restore(chunks, kept, nullptr, c.key);
    ASSERT_TRUE(run.error);
    if (!c.message.empty()) test::expect_internal(*run.error, c.message);
    EXPECT_EQ(run.chunks.size(), c.key ? 0u : 1u);
    EXPECT_EQ(test::read_file(kept), "previous");
    EXPECT_TRUE(temporary_files(kept.parent_path()).empty());
    EXPECT_FALSE(run.written);

    auto fresh = dir_ / "fresh/a/b/data.bin";
    EXPECT_TRUE(restore(chunks, fresh, nullptr, c.key).error);
    EXPECT_FALSE(fs::exists(dir_ / "fresh")) << "folders made for a failed file stay behind";
  }
}

// A link already below the base (or planted below it once the base is open) is never
// followed: the file fails naming the link, and nothing appears where it points. A link at
// the target's own name is replaced, not written through.
TEST_F(RestoreFile, ALinkBelowTheBaseIsNeverFollowed) {
  auto content = test::counting_bytes(1500, 9);
  const fs::path elsewhere = dir_ / "elsewhere";
  struct Case {
    std::string name;
    fs::path base;                  // below the test's folder
    std::vector<fs::path> folders;  // made first, below the base
    fs::path link;                  // below the base, pointing at `elsewhere`
    fs::path target;                // below the base
  };
  const Case cases[] = {
      {"the first folder", "out", {}, "link", "link/pwned.txt"},
      {"a folder further down", "out", {"a"}, "a/link", "a/link/b/pwned.txt"},
      {"the target's own folder", "out", {"a/b"}, "a/b/link", "a/b/link/pwned.txt"},
      {"a folder of the base made after it was opened", "new/base", {}, "", "x/pwned.txt"},
  };
  const fs::path root = dir_.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "out");
    fs::remove_all(dir_ / "new");
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "new");
    for (const auto& f : c.folders) fs::create_directories(root / c.base / f);
    auto target = below(root / c.base, root / c.base / c.target);
    // The base's own missing folder turns into a link once it has been resolved and opened.
    fs::path link = c.link.empty() ? root / "new/base" : root / c.base / c.link;
    fs::create_directory_symlink(elsewhere, link);

    auto run = restore_to(store(content), std::move(target));
    ASSERT_TRUE(run.error) << "the restore went through the link";
    EXPECT_EQ(*run.error,
              StorageError::validation("restore destination path passes through a symbolic link: " + link.string()));
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was written where the link points";
    EXPECT_TRUE(fs::is_symlink(link));
  }

  fs::remove_all(elsewhere);
  test::write_file(elsewhere / "victim.txt", "not to be touched");
  fs::create_directories(dir_ / "out");
  fs::create_symlink(elsewhere / "victim.txt", dir_ / "out/victim.txt");
  auto run = restore(store(content), dir_ / "out/victim.txt");
  ASSERT_FALSE(run.error) << run.error->to_string();
  EXPECT_FALSE(fs::is_symlink(dir_ / "out/victim.txt"));
  EXPECT_EQ(test::read_file(dir_ / "out/victim.txt"), std::string(content.begin(), content.end()));
  EXPECT_EQ(test::read_file(elsewhere / "victim.txt"), "not to be touched");
}

// The records carry no permission bits: a new file is the user's alone (0600, its new
// folders 0700) whatever the umask, and a file replaced keeps its own bits.
TEST_F(RestoreFile, NewFilesArePrivateAndReplacedOnesKeepTheirPermissionBits) {
  test::ScopedUmask loosest;
  const Bytes content = test::counting_bytes(1200, 5);
  auto chunks = store(content);
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "under a temporary name");
    std::optional<NamedTemporaryFiles> named;
    if (!unnamed) named.emplace();
    const fs::path root = dir_ / (unnamed ? "unnamed" : "named");
    auto fresh = restore(chunks, root / "new/deeper/file.bin");
    ASSERT_FALSE(fresh.error) << fresh.error->to_string();
    EXPECT_EQ(test::file_mode(root / "new/deeper/file.bin"), 0600u);
    EXPECT_EQ(test::file_mode(root / "new"), 0700u);
    EXPECT_EQ(test::file_mode(root / "new/deeper"), 0700u);

    fs::create_directories(root / "shared");
    ::chmod((root / "shared").c_str(), 0755);
    for (mode_t mode : {0600, 0640, 0644, 0755, 0400}) {
      SCOPED_TRACE(mode);
      auto target = root / "shared/existing";
      fs::remove(target);
      test::write_file(target, "before");
      ::chmod(target.c_str(), mode);
      auto run = restore(chunks, target);
      ASSERT_FALSE(run.error) << run.error->to_string();
      EXPECT_EQ(test::file_mode(target), mode);
      EXPECT_EQ(test::read_file(target), std::string(content.begin(), content.end()));
      EXPECT_EQ(test::file_mode(root / "shared"), 0755u) << "an existing folder keeps its bits";
      EXPECT_TRUE(temporary_files(root / "shared").empty());
    }
  }
}

// The temporary name has one length whatever the file's name, so a name of the longest
// length the file system allows restores, in ASCII and in multi-byte UTF-8.
TEST_F(RestoreFile, NamesOfTheLongestLengthRestore) {
  auto content = test::counting_bytes(2500, 3);
  std::string two_byte, three_byte;
  for (int i = 0; i < 127; ++i) two_byte += "\xc3\xa9";
  for (int i = 0; i < 85; ++i) three_byte += "\xe3\x81\x82";
  for (const std::string& name : {std::string(255, 'n'), two_byte + "x", three_byte}) {
    ASSERT_EQ(name.size(), 255u);
    auto target = dir_ / "long" / name;
    auto run = restore(store(content), target);
    ASSERT_FALSE(run.error) << run.error->to_string();
    EXPECT_EQ(test::read_file(target), std::string(content.begin(), content.end()));
    EXPECT_TRUE(temporary_files(dir_ / "long").empty());
  }
}

// With KeepBoth and SkipIfExists a file that appears at the name while the restore writes
// is never replaced: KeepBoth takes the next free name, SkipIfExists drops its own file.
// Overwrite replaces it. The restored file gets its recorded modification time in each.
TEST_F(RestoreFile, AFileThatAppearsWhileTheRestoreWritesIsKeptUnlessOverwriting) {
  auto content = test::counting_bytes(50 * 100, 11);
  const std::string restored(content.begin(), content.end());
  const struct timespec recorded = {1'400'000'000, 5'000};
  struct Case {
    OnClash on_clash;
    std::string at_name;  // what the name holds in the end
    fs::path other;       // where the restored file went instead, if anywhere
    bool kept;
  };
  const Case cases[] = {
      {OnClash::Replace, restored, "", false},
      {OnClash::NextName, "appeared", "doc (2).txt", false},
      {OnClash::Keep, "appeared", "", true},
  };
  for (int round = 0; round < 6; ++round) {
    const Case& c = cases[round % 3];
    const bool unnamed = round < 3;
    SCOPED_TRACE(std::to_string(static_cast<int>(c.on_clash)) + (unnamed ? ", unnamed" : ", under a temporary name"));
    std::optional<NamedTemporaryFiles> named;
    if (!unnamed) named.emplace();
    fs::remove_all(dir_ / "race");
    fs::create_directories(dir_ / "race");
    test::write_file(dir_ / "race/doc (1).txt", "taken before");
    auto target = below_dir(dir_ / "race/doc.txt");
    target.placement.on_clash = c.on_clash;
    target.placement.other_name = [](std::uint32_t n) { return "doc (" + std::to_string(n) + ").txt"; };
    target.placement.modified = recorded;
    auto slow = std::make_shared<test::FaultyStorage>(storage_, test::delay(test::FaultyStorage::Op::Get, 2ms));
    auto reports = restore_file(slow, store(content, 100), std::move(target), key_.clone());
    auto first = reports.receive();
    ASSERT_TRUE(first && *first);
    test::write_file(dir_ / "race/doc.txt", "appeared");
    std::optional<FileWritten> written;
    while (auto report = reports.receive()) {
      ASSERT_TRUE(*report) << report->error().to_string();
      if (auto* w = std::get_if<FileWritten>(&**report)) written = *w;
    }
    ASSERT_TRUE(written);
    EXPECT_EQ(written->kept, c.kept);
    EXPECT_EQ(test::read_file(dir_ / "race/doc.txt"), c.at_name);
    EXPECT_EQ(test::read_file(dir_ / "race/doc (1).txt"), "taken before");
    fs::path placed = c.kept ? fs::path() : dir_ / "race" / (c.other.empty() ? fs::path("doc.txt") : c.other);
    if (!c.kept) {
      EXPECT_EQ(written->shown, placed);
      EXPECT_EQ(test::read_file(placed), restored);
      struct stat st {};
      ASSERT_EQ(::stat(placed.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, recorded.tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, recorded.tv_nsec);
    }
    EXPECT_TRUE(temporary_files(dir_ / "race").empty());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "race")) ++entries;
    EXPECT_EQ(entries, c.other.empty() ? 2u : 3u);
  }
}

TEST(EndsRestoreRun, OnlyAFullOrReadOnlyDestinationOrAnExpiredSignInEndsTheRun) {
  auto io = [](int code) { return storage_error_from_display({code, std::generic_category()}); };
  const std::pair<StorageError, bool> cases[] = {
      {io(ENOSPC), true},
      {io(EDQUOT), true},
      {io(EROFS), true},
      {StorageError::internal("failed to write chunk", make_io_cause({ENOSPC, std::generic_category()})), true},
      {StorageError::auth_token_expired(kUser), true},
      {io(ENAMETOOLONG), false},
      {io(EACCES), false},
      {io(ENOTDIR), false},
      {StorageError::validation("restore destination path passes through a symbolic link: /x"), false},
      {StorageError::internal("No space left on device (os error 28)"), false},  // the text alone says nothing
  };
  for (const auto& [error, ends] : cases) EXPECT_EQ(ends_restore_run(error), ends) << error.debug();
}

TEST_F(RestoreFile, ARenameThatFailsRemovesTheTemporaryFile) {
  auto chunks = store(test::counting_bytes(1500));
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "under a temporary name");
    std::optional<NamedTemporaryFiles> named;
    if (!unnamed) named.emplace();
    const fs::path folder = dir_ / (unnamed ? "unnamed" : "named");
    auto target = folder / "busy";
    test::write_file(target / "inside.txt", "a folder stands at the target");
    auto run = restore(chunks, target);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->kind(), StorageError::Kind::Internal);
    EXPECT_EQ(run.chunks.size(), 2u);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"busy"});
    EXPECT_EQ(test::read_file(target / "inside.txt"), "a folder stands at the target");
  }
}

TEST_F(RestoreFile, ARunThatStopsListeningEndsTheTaskWithoutTouchingTheTarget) {
  auto target = dir_ / "stopped.bin";
  test::write_file(target, "before");
  // Reads take a while, so that the run can stop listening while the file is half restored.
  auto slow = std::make_shared<test::FaultyStorage>(storage_, test::delay(test::FaultyStorage::Op::Get, 5ms));
  auto chunks = store(test::counting_bytes(100 * 100), 100);
  {
    auto reports = restore_file(slow, std::move(chunks), below_dir(target), key_.clone());
    auto first = reports.receive();
    ASSERT_TRUE(first && *first);
  }
  EXPECT_TRUE(eventually([&] { return temporary_files(dir_.path()).empty(); }));
  EXPECT_TRUE(eventually([&] { return slow.use_count() == 1; })) << "the task still holds the storage";
  EXPECT_EQ(test::read_file(target), "before");
}

// A file counts as restored only once the folder it was renamed into is synced: whoever runs
// the file hears of that folder after the rename and before the file is done. A file that may
// not take its name (an earlier file ended the run) leaves the target as it was and no
// temporary file. Files of one chunk and of several (two stages) alike.
TEST_F(RestoreFile, TheFolderIsSyncedAfterTheRenameAndBeforeTheFileIsDone) {
  struct Turn : FileRestoreTurn {
    fs::path target;
    bool may = true;
    std::vector<std::string> at_sync;  // the target's content when its folder was synced
    ino_t synced_folder = 0;
    bool chunk_written(ChunkRestored) override { return true; }
    bool may_take_name() override { return may; }
    void sync_folder(int folder) override {
      at_sync.push_back(test::read_file(target));
      struct stat st {};
      ::fstat(folder, &st);
      synced_folder = st.st_ino;
      FileRestoreTurn::sync_folder(folder);
    }
  };
  struct Case {
    bool may_take_name;
    std::size_t size;
  };
  int n = 0;
  for (const Case& c : {Case{true, 700}, Case{true, 3500}, Case{false, 700}, Case{false, 3500}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.may_take_name ? " bytes, taking its name" : " bytes, held back"));
    auto content = test::counting_bytes(c.size, static_cast<std::uint8_t>(n));
    const fs::path target = dir_ / ("out" + std::to_string(n++)) / "file.bin";
    test::write_file(target, "before");
    Turn turn;
    turn.target = target;
    turn.may = c.may_take_name;
    auto chunks = store(content);
    auto done = restore_file_here(*storage_, chunks, below_dir(target), key_, turn);
    EXPECT_TRUE(temporary_files(target.parent_path()).empty());
    if (!c.may_take_name) {
      EXPECT_FALSE(done.has_value());
      EXPECT_TRUE(turn.at_sync.empty());
      EXPECT_EQ(test::read_file(target), "before");
      continue;
    }
    ASSERT_TRUE(done && *done) << (done ? done->error().to_string() : "stopped");
    EXPECT_EQ(turn.at_sync, std::vector<std::string>{std::string(content.begin(), content.end())})
        << "the folder was synced before the rename, or not once";
    struct stat folder {};
    ::stat(target.parent_path().c_str(), &folder);
    EXPECT_EQ(turn.synced_folder, folder.st_ino);
  }
}

ino_t inode_of_path(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// Each folder synced, as its path below the test's folder, and the names in it at that moment.
struct SyncedFolder {
  std::string path;
  std::set<std::string> names;
  bool operator==(const SyncedFolder&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const SyncedFolder& f) {
    out << "'" << f.path << "' holding";
    for (const auto& name : f.names) out << " " << name;
    return out;
  }
};

std::vector<SyncedFolder> synced_in(const fs::path& root,
                                    const std::vector<std::pair<ino_t, std::set<std::string>>>& seen) {
  std::vector<SyncedFolder> out;
  for (const auto& [inode, names] : seen) {
    std::string path = "?";
    if (inode == inode_of_path(root)) path = "";
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory() && inode_of_path(e.path()) == inode) path = e.path().lexically_relative(root).string();
    out.push_back({path, names});
  }
  return out;
}

// Records every folder sync: the folder and what it held then.
struct SyncRecorder {
  std::vector<std::pair<ino_t, std::set<std::string>>> seen;
  void operator()(int folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator("/proc/self/fd/" + std::to_string(folder))) {
      std::string name = e.path().filename().string();
      if (!name.starts_with(".vaultmere-")) names.insert(name);
    }
    struct stat st {};
    ::fstat(folder, &st);
    seen.emplace_back(st.st_ino, std::move(names));
  }
};

// A folder the restore makes counts only once its entry is synced in its parent: every folder
// made on the way has its parent synced (after it was made: the entry is there) before the file
// is done, the base folder's own missing parts included; folders that were there cost nothing.
TEST_F(RestoreFile, EveryFolderItMakesIsSyncedIntoItsParentBeforeTheFileIsDone) {
  struct Turn : FileRestoreTurn {
    SyncRecorder recorder;
    bool chunk_written(ChunkRestored) override { return true; }
    void sync_folder(int folder) override {
      recorder(folder);
      FileRestoreTurn::sync_folder(folder);
    }
  };
  struct Case {
    std::string existing;             // made before, below the case's folder
    std::string base;                 // the restore's folder, below the case's folder
    std::string target;               // below the base
    std::vector<SyncedFolder> syncs;  // below the case's folder, in any order
  };
  const Case cases[] = {
      {"", "", "a/b/f.bin", {{"", {"a"}}, {"a", {"b"}}, {"a/b", {"f.bin"}}}},
      {"a", "", "a/b/f.bin", {{"a", {"b"}}, {"a/b", {"f.bin"}}}},
      {"a/b", "", "a/b/f.bin", {{"a/b", {"f.bin"}}}},
      {"", "dl/new", "s/f.bin", {{"", {"dl"}}, {"dl", {"new"}}, {"dl/new", {"s"}}, {"dl/new/s", {"f.bin"}}}},
      {"dl", "dl", "f.bin", {{"dl", {"f.bin"}}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " below '" + c.base + "', '" + c.existing + "' there before");
    const fs::path root = dir_ / ("case" + std::to_string(n++));
    fs::create_directories(root / c.existing);
    const fs::path base = root / c.base;
    auto chunks = store(test::counting_bytes(2500, static_cast<std::uint8_t>(n)));
    Turn turn;
    RestoreTarget target{ContainedFolder::open(base).value(), c.target, base / c.target};
    auto done = restore_file_here(*storage_, chunks, target, key_, turn);
    ASSERT_TRUE(done && *done) << (done ? done->error().to_string() : "stopped");
    auto syncs = synced_in(root, turn.recorder.seen);
    std::ranges::sort(syncs, {}, &SyncedFolder::path);
    EXPECT_EQ(syncs, c.syncs);
  }
}

// Files in flight share the folders they make: the first of them to be done syncs the new
// folder into its parent, though another file made it, and the folder costs no sync after.
TEST_F(RestoreFile, AFolderMadeByOneFileIsSyncedIntoItsParentByWhicheverFileIsDoneFirst) {
  auto base = ContainedFolder::open(dir_.path()).value();
  const Bytes data = test::counting_bytes(10);
  ContainedFile one(base, "new/one.bin");
  ContainedFile two(base, "new/deeper/two.bin");
  ContainedFile three(base, "new/three.bin");
  ASSERT_TRUE(one.append(data));  // makes new/
  ASSERT_TRUE(two.append(data));  // makes new/deeper/
  ASSERT_TRUE(three.append(data));

  SyncRecorder recorder;
  auto sync = [&](int folder) { recorder(folder); };
  ASSERT_TRUE(three.commit(sync));
  EXPECT_EQ(synced_in(dir_.path(), recorder.seen),
            (std::vector<SyncedFolder>{{"", {"new", "storage"}}, {"new", {"deeper", "three.bin"}}}))
      << "the folder new/ that another file made was not synced into its parent";
  recorder.seen.clear();
  ASSERT_TRUE(two.commit(sync));
  auto syncs = synced_in(dir_.path(), recorder.seen);
  std::ranges::sort(syncs, {}, &SyncedFolder::path);
  EXPECT_EQ(syncs, (std::vector<SyncedFolder>{{"new", {"deeper", "three.bin"}}, {"new/deeper", {"two.bin"}}}));
  recorder.seen.clear();
  ASSERT_TRUE(one.commit(sync));
  EXPECT_EQ(synced_in(dir_.path(), recorder.seen),
            (std::vector<SyncedFolder>{{"new", {"deeper", "one.bin", "three.bin"}}}));
}

// The restore keeps the folders it has opened for the files after; one removed meanwhile (by
// someone else) is made again for the next file, and synced into its parent as a new one.
TEST_F(RestoreFile, AFolderRemovedWhileTheRestoreRunsIsMadeAgainForTheNextFile) {
  auto base = ContainedFolder::open(dir_.path()).value();
  const Bytes data = test::counting_bytes(10);
  SyncRecorder recorder;
  auto sync = [&](int folder) { recorder(folder); };
  {
    ContainedFile one(base, "x/y/one.bin");
    ASSERT_TRUE(one.append(data));
    ASSERT_TRUE(one.commit(sync));
  }
  fs::remove_all(dir_ / "x");
  recorder.seen.clear();
  ContainedFile two(base, "x/y/two.bin");
  auto written = two.append(data);
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(two.commit(sync));
  EXPECT_EQ(test::read_file(dir_ / "x/y/two.bin"), std::string(data.begin(), data.end()));
  auto syncs = synced_in(dir_.path(), recorder.seen);
  std::ranges::sort(syncs, {}, &SyncedFolder::path);
  EXPECT_EQ(syncs, (std::vector<SyncedFolder>{{"", {"storage", "x"}}, {"x", {"y"}}, {"x/y", {"two.bin"}}}));
}

// Killed half way, a restore leaves the target as it was; written without a name, it leaves
// nothing else behind either, and one written under a temporary name leaves that name for the
// next restore to sweep.
TEST_F(RestoreFile, AProcessKilledMidFileLeavesThePreviousContent) {
  auto chunks = store(test::counting_bytes(200 * 1000), 1000);
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "under a temporary name");
    std::optional<NamedTemporaryFiles> named;
    if (!unnamed) named.emplace();
    const fs::path folder = dir_ / (unnamed ? "unnamed" : "named");
    auto target = folder / "victim.bin";
    test::write_file(target, "the version before");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto reports =
          restore_file(std::make_shared<test::FaultyStorage>(storage_, test::delay(test::FaultyStorage::Op::Get, 10ms)),
                       chunks, below_dir(target), key_.clone());
      while (reports.receive()) {
      }
      ::_exit(0);
    }
    std::uintmax_t written = 0;
    bool midway = eventually([&] {
      std::optional<std::uintmax_t> size;
      if (unnamed) {
        size = unnamed_file_of(child, folder);
      } else if (auto temps = temporary_files(folder); temps.size() == 1) {
        std::error_code ec;
        size = fs::file_size(temps[0], ec);
        if (ec) size.reset();
      }
      if (size && *size >= 10'000) written = *size;
      return written != 0;
    });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(midway) << "the child never got half way";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(test::read_file(target), "the version before");
    EXPECT_LT(written, 200'000u) << "the child finished before it was killed";
    if (unnamed)
      EXPECT_EQ(names_in(folder), std::set<std::string>{"victim.bin"}) << "the killed restore left something";
    else
      EXPECT_EQ(temporary_files(folder).size(), 1u);
  }
}

// A restore that stops for good leaves its temporary file; the next restore writing into
// that folder removes it, but never the one a live restore, stopped or not, is writing
// there, nor a name that only resembles the program's own.
TEST_F(RestoreFile, TheNextRestoreRemovesWhatAKilledOneLeftButNotWhatALiveOneWrites) {
  std::optional<NamedTemporaryFiles> named(std::in_place);
  auto chunks = store(test::counting_bytes(200 * 1000), 1000);
  auto small = store(test::counting_bytes(1500, 7));  // no chunk in common with the large file
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto reports =
        restore_file(std::make_shared<test::FaultyStorage>(storage_, test::delay(test::FaultyStorage::Op::Get, 10ms)),
                     chunks, below_dir(dir_ / "victim.bin"), key_.clone());
    while (reports.receive()) {
    }
    ::_exit(0);
  }
  // Armed after the fork: the thread sanitizer stops a child whose new thread reuses the
  // stack, and so the id, of a thread the parent has not joined yet.
  test::Watchdog watchdog(std::chrono::seconds(120), "restores beside a killed one");
  fs::path left;
  bool midway = eventually([&] {
    auto temps = temporary_files(dir_.path());
    std::error_code ec;
    if (temps.size() == 1 && fs::file_size(temps[0], ec) >= 10'000 && !ec) left = temps[0];
    return !left.empty();
  });
  ::kill(child, SIGSTOP);
  if (!midway) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the child never got half way";
  }
  const std::vector<fs::path> resembling = {dir_.write(".vaultmere-0123456789ABCDEF.tmp", "upper-case digits"),
                                            dir_.write(".vaultmere-0123456789abcde.tmp", "fifteen digits"),
                                            dir_.write(".vaultmere-partial-0123456789abcdef", "a storage's")};

  auto live_temporaries = [&] {
    auto temps = temporary_files(dir_.path());
    std::erase_if(temps, [&](const fs::path& p) { return std::ranges::find(resembling, p) != resembling.end(); });
    return temps;
  };

  // A restore in this process in flight, and one beside the stopped child: both live
  // writers' files stay.
  auto slow = std::make_shared<test::FaultyStorage>(storage_, test::delay(test::FaultyStorage::Op::Get, 20ms));
  auto in_flight = restore_file(slow, chunks, below_dir(dir_ / "in-flight.bin"), key_.clone());
  ASSERT_TRUE(eventually([&] { return live_temporaries().size() == 2; }));
  auto beside_stopped = restore(small, dir_ / "beside-stopped.bin");
  ASSERT_FALSE(beside_stopped.error) << beside_stopped.error->to_string();
  EXPECT_TRUE(fs::exists(left)) << "the stopped restore's file was taken";

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  // A restore that writes files without a name sweeps the folder as well.
  named.reset();
  auto after_kill = restore(small, dir_ / "after-kill.bin");
  ASSERT_FALSE(after_kill.error) << after_kill.error->to_string();
  EXPECT_FALSE(fs::exists(left)) << "the killed restore's file stayed";
  EXPECT_EQ(live_temporaries().size(), 1u) << "the restore in flight lost its file";

  std::optional<StorageError> failed;
  while (auto report = in_flight.receive())
    if (!*report) failed = report->error();
  EXPECT_FALSE(failed) << failed->to_string();
  auto whole = test::counting_bytes(200 * 1000);
  EXPECT_EQ(test::read_file(dir_ / "in-flight.bin"), std::string(whole.begin(), whole.end()));
  for (const auto& kept : resembling) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_FALSE(fs::exists(dir_ / "victim.bin"));
}

}  // namespace
}  // namespace vm
