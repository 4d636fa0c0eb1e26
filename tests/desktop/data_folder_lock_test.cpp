// One program per data folder, with the headless program started as processes of its own.
#include "program/data_folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "adapters/posix_file.h"
#include "program/headless/headless_shell.h"
#include "support/files/file_modes.h"
#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The headless program on the data folder named by `input`, until it is killed: "running"
// once it is set up, then each call on its window ("show", "focus") as it comes. Its
// standard error goes out with the rest, so that a refusal's message is read in order.
int headless_program(const std::string& input) {
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  HeadlessShell program({.data_dir = input});
  if (auto ready = program.set_up(); !ready) return program.lifecycle().exit_code().value_or(1);
  std::printf("running\n");
  std::fflush(stdout);
  for (std::size_t seen = 0;;) {
    auto calls = program.window().calls();
    for (; seen < calls.size(); ++seen) std::printf("%s\n", calls[seen].c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(20ms);
  }
}
const test::ChildRole kHeadlessProgram("headless-program", headless_program);

test::ChildProcess start_program(const fs::path& data_dir) {
  return test::ChildProcess::start("headless-program", data_dir.string());
}

TEST(OneProgramPerDataFolder, ASecondStartEndsWithItsMessageAndTheFirstShowsItsWindow) {
  test::TempDir root;
  // The second folder's path is longer than a socket's address can be.
  for (const fs::path& dir : {root / "data", root / std::string(120, 'd')}) {
    SCOPED_TRACE(dir.string());
    auto first = start_program(dir);
    ASSERT_EQ(first.read_line(), "running");
    // Only this user reaches the running program.
    EXPECT_EQ(test::file_mode(dir), 0700u);
    struct stat socket {};
    ASSERT_EQ(::lstat((dir / kShowSocketName).c_str(), &socket), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0600u);

    auto second = start_program(dir);
    EXPECT_EQ(second.read_line(), already_running_message(dir, true));
    EXPECT_EQ(second.read_line(), std::nullopt) << "one line, and the second builds nothing more";
    EXPECT_EQ(second.wait(), kAlreadyRunningExitCode);
    EXPECT_EQ(first.read_line(), "show");
    EXPECT_EQ(first.read_line(), "focus");

    // A killed program leaves its socket behind but not its lock: the next start takes over.
    first.kill();
    EXPECT_EQ(first.wait(), 128 + SIGKILL) << "the first program had ended on its own";
    ASSERT_TRUE(fs::exists(fs::symlink_status(dir / kShowSocketName)));
    auto third = start_program(dir);
    EXPECT_EQ(third.read_line(), "running");
  }
}

TEST(OneProgramPerDataFolder, AHolderWithoutSocketIsWaitedForBrieflyThenTheStartIsRefused) {
  test::TempDir dir;
  // A holder that binds no socket: one that is ending, as the old program does while an
  // update starts the new one. The lock is this test's own, not inherited by the programs.
  auto hold = [&] {
    UniqueFd held(::open((dir / kDataFolderLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    return held;
  };
  {
    auto ending = hold();
    auto next = start_program(dir.path());
    std::this_thread::sleep_for(500ms);
    ending.reset();
    EXPECT_EQ(next.read_line(), "running") << "the start took the folder once the holder went";
  }
  // One that neither answers nor goes: the start gives up, without a window to show.
  auto stuck = hold();
  auto refused = start_program(dir.path());
  EXPECT_EQ(refused.read_line(), already_running_message(dir.path(), false));
  EXPECT_EQ(refused.wait(), kAlreadyRunningExitCode);
}

}  // namespace
}  // namespace vm::desktop
