// One file restored from chunk objects in a real local-folder storage: chunk lists that do
// not make up the version are refused, every chunk is verified before it counts, and the
// target holds either its old content or the whole new file, even when the restore dies.
#include "applications/restore/restore_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "domain/dek.h"
#include "domain/hash.h"
#include "doubles/storage/faulty_storage.h"
#include "support/backup_world.h"
#include "support/bytes.h"
#include "support/expect_error.h"
#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Uuid kUser = *Uuid::parse("0190f0c2-7a3b-7c4d-8e5f-0123456789ab");
const Uuid kVersion = *Uuid::parse("0190f0c2-7a3b-7c4d-8e5f-00000000000f");

struct Reports {
  std::vector<ChunkRestored> chunks;
  std::optional<StorageError> error;
};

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
      if (*report)
        run.chunks.push_back(**report);
      else
        run.error = report->error();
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
  EXPECT_FALSE(fs::exists(dir_ / "out/report.docx.vaultmere.tmp"));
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
      {"another recorded size", [](auto& chunks) { chunks[1].size = 999; }, "Chunk 1 holds 1000 bytes, not the recorded 999"},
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
    EXPECT_FALSE(fs::exists(restore_temp_path(kept)));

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
  auto chunks = store(test::counting_bytes(1200, 5));
  auto fresh = restore(chunks, dir_ / "new/deeper/file.bin");
  ASSERT_FALSE(fresh.error) << fresh.error->to_string();
  EXPECT_EQ(test::file_mode(dir_ / "new/deeper/file.bin"), 0600u);
  EXPECT_EQ(test::file_mode(dir_ / "new"), 0700u);
  EXPECT_EQ(test::file_mode(dir_ / "new/deeper"), 0700u);

  fs::create_directories(dir_ / "shared");
  ::chmod((dir_ / "shared").c_str(), 0755);
  for (mode_t mode : {0600, 0640, 0644, 0755, 0400}) {
    SCOPED_TRACE(mode);
    auto target = dir_ / "shared/existing";
    fs::remove(target);
    test::write_file(target, "before");
    ::chmod(target.c_str(), mode);
    auto run = restore(chunks, target);
    ASSERT_FALSE(run.error) << run.error->to_string();
    EXPECT_EQ(test::file_mode(target), mode);
    EXPECT_EQ(test::file_mode(dir_ / "shared"), 0755u) << "an existing folder keeps its bits";
  }
}

TEST_F(RestoreFile, ATemporaryFileLeftByAKilledRestoreIsReplaced) {
  auto content = test::counting_bytes(2500, 3);
  auto target = dir_ / "t.bin";
  test::write_file(restore_temp_path(target), "half of an earlier attempt");
  auto run = restore(store(content), target);
  ASSERT_FALSE(run.error) << run.error->to_string();
  EXPECT_EQ(test::read_file(target), std::string(content.begin(), content.end()));
  EXPECT_FALSE(fs::exists(restore_temp_path(target)));
}

TEST_F(RestoreFile, ARenameThatFailsRemovesTheTemporaryFile) {
  auto target = dir_ / "busy";
  test::write_file(target / "inside.txt", "a folder stands at the target");
  auto run = restore(store(test::counting_bytes(1500)), target);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->kind(), StorageError::Kind::Internal);
  EXPECT_EQ(run.chunks.size(), 2u);
  EXPECT_FALSE(fs::exists(restore_temp_path(target)));
  EXPECT_EQ(test::read_file(target / "inside.txt"), "a folder stands at the target");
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
  EXPECT_TRUE(eventually([&] { return !fs::exists(restore_temp_path(target)); }));
  EXPECT_TRUE(eventually([&] { return slow.use_count() == 1; })) << "the task still holds the storage";
  EXPECT_EQ(test::read_file(target), "before");
}

TEST_F(RestoreFile, AProcessKilledMidFileLeavesThePreviousContent) {
  auto target = dir_ / "victim.bin";
  test::write_file(target, "the version before");
  auto chunks = store(test::counting_bytes(200 * 1000), 1000);
  auto temp = restore_temp_path(target);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto reports = restore_file(std::make_shared<test::FaultyStorage>(storage_, test::delay(test::FaultyStorage::Op::Get, 10ms)), chunks,
                                 below_dir(target), key_.clone());
    while (reports.receive()) {
    }
    ::_exit(0);
  }
  bool midway = eventually([&] {
    std::error_code ec;
    return fs::file_size(temp, ec) >= 10'000 && !ec;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(midway) << "the child never got half way";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(test::read_file(target), "the version before");
  EXPECT_LT(fs::file_size(temp), 200'000u) << "the child finished before it was killed";
}

}  // namespace
}  // namespace vm
