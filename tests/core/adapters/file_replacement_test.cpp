/*
 * Checks that a file is replaced as a whole or not at all, on real files in a temporary folder.
 * Each replacement writes and syncs a temporary file, then commit renames it over the target and
 * calls the given function to sync the folder. The tests pass their own sync functions, one that
 * records the folder and one that fails, and count the folder's entries to find leftovers.
 */
#include "adapters/file_replacement.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/files/temp_dir.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hidden names count too, so a leftover ".next" shows up as one entry more.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The temporary file beside `target`, as a caller makes it.
FileReplacement begin(const fs::path& target, int flags = O_WRONLY) {
  fs::path temporary = target.parent_path() / ".next";
  // O_EXCL makes the open fail if ".next" still exists, so a second replacement in the same folder
  // also depends on the first having cleaned up.
  return FileReplacement(UniqueFd(::open(temporary.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600)), temporary,
                         target);
}

std::optional<fs::path> last_synced_folder;
std::error_code record_sync(const fs::path& dir) {
  last_synced_folder = dir;
  return {};
}
std::error_code failing_sync(const fs::path&) { return std::make_error_code(std::errc::io_error); }

TEST(FileReplacement, TheTargetIsTheOldFileUntilTheCommitAndTheWholeNewOneAfter) {
  test::TempDir dir;
  auto target = dir.write("f", "old");
  {
    // Goes out of scope without a commit, which must remove the temporary file and leave the
    // target alone.
    auto dropped = begin(target);
    ASSERT_TRUE(dropped.write(as_bytes("dropped"), FileSync::Data));
  }
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  auto next = begin(target);
  ASSERT_TRUE(next.write(as_bytes("new content"), FileSync::All));
  EXPECT_EQ(test::read_file(target), "old");
  // The variable is shared by the whole file, so an earlier value must not pass for this commit's.
  last_synced_folder.reset();
  ASSERT_TRUE(next.commit(record_sync));
  EXPECT_EQ(test::read_file(target), "new content");
  EXPECT_EQ(last_synced_folder, dir.path());
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(FileReplacement, AFailureNamesItsStepAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  auto target = dir.write("f", "old");
  // Read-only: the write fails. A pipe takes the bytes but cannot be synced.
  {
    auto read_only = begin(target, O_RDONLY);
    auto written = read_only.write(as_bytes("x"), FileSync::Data);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, FileReplacement::Step::Write);
    EXPECT_EQ(written.error().error, std::errc::bad_file_descriptor);
  }
  {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The read end stays open during the write; without a reader the write itself would fail, not
    // the sync.
    UniqueFd reader(pipe_fds[0]);
    FileReplacement piped(UniqueFd(pipe_fds[1]), dir / ".piped", target);
    auto written = piped.write(as_bytes("x"), FileSync::Data);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, FileReplacement::Step::Sync);
  }
  // A folder stands at the target's name: the rename fails and the folder stays.
  fs::create_directories(dir / "busy/inside");
  {
    // A file cannot be renamed over a folder, so the write succeeds and only the commit fails.
    auto blocked = begin(dir / "busy");
    ASSERT_TRUE(blocked.write(as_bytes("x"), FileSync::Data));
    auto committed = blocked.commit(record_sync);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().step, FileReplacement::Step::Rename);
  }
  EXPECT_TRUE(fs::is_directory(dir / "busy/inside"));
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_EQ(entries(dir.path()), 2u);  // f and busy

  // A folder that cannot be synced keeps the new file: the rename has happened.
  auto next = begin(target);
  ASSERT_TRUE(next.write(as_bytes("new"), FileSync::Data));
  auto committed = next.commit(failing_sync);
  ASSERT_FALSE(committed);
  // Unlike the failures above, this one comes after the target has changed: a caller that sees
  // SyncFolder must not assume the old content is still there.
  EXPECT_EQ(committed.error().step, FileReplacement::Step::SyncFolder);
  EXPECT_EQ(committed.error().error, std::errc::io_error);
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(entries(dir.path()), 2u);
}

}  // namespace
}  // namespace vm
