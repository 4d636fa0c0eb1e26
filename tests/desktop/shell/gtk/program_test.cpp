// The program itself, started as a user would start it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "gtk_test_support.h"
#include "program/data_folder_lock.h"
#include "support/files/temp_dir.h"

// Runs the program as a child process and judges it from outside, by its exit status, its standard
// error, its log and the files under a temporary home. Each test extends the base from
// user_environment, and Program::start spawns the child with exactly that environment. Where the
// program should end by itself, read_error comes first and wait second; where it should stay up,
// the test polls the log and then ends it with SIGTERM.
extern char** environ;

namespace vm::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Has no destructor, so ending the child and collecting its status is left to the test.
struct Program {
  pid_t pid = -1;
  int err = -1;  // its standard error

  static Program start(const std::map<std::string, std::string>& env) {
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    // Filled only once entries is complete: these pointers lead into its strings, which a growing
    // vector could move.
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    Program p;
    char* argv[] = {const_cast<char*>(VAULTMERE_PROGRAM), nullptr};
    EXPECT_EQ(posix_spawn(&p.pid, VAULTMERE_PROGRAM, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end closed, a read here meets end of file once the child's side is
    // closed too.
    p.err = fds[0];
    return p;
  }
  // Blocks until the pipe's last write end closes, in practice until the child ends, so a program
  // still running has to be killed first.
  std::string read_error() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(err, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // A death by signal is told as a shell does, 128 plus its number: SIGTERM (15) gives 143.
  int wait() const {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // A child that has ended is reaped by this very call, so after a false answer wait has no status
  // left to collect.
  bool running() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

// Built from nothing rather than copied, so DISPLAY is absent until a test adds it.
std::map<std::string, std::string> user_environment(const test::TempDir& home) {
  std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"XDG_CACHE_HOME", (home / "cache").string()},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"NO_AT_BRIDGE", "1"}};
  // A sanitizer build of the program reads its settings (the leak suppressions) from here.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env[name] = value;
  return env;
}

TEST(Program, RefusesAnUnusableServiceAddressWithExitCode101) {
  test::TempDir home;
  // Plain http to another host is refused, while the tests below get past this check with http on
  // 127.0.0.1.
  for (std::string value : {"", "not a url", "http://example.com/"}) {
    auto env = user_environment(home);
    env["API_BASE_URL"] = value;
    auto program = Program::start(env);
    std::string error = program.read_error();
    EXPECT_EQ(program.wait(), kStartFailedExitCode) << value;
    EXPECT_TRUE(error.starts_with("Invalid API_BASE_URL: ")) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  }
  // The refusal has to come before the index is created.
  EXPECT_FALSE(fs::exists(home / "data/vaultmere/local_index.db"));
}

TEST(Program, ADataDirectoryThatCannotBeMadeStopsStartUpWithExitCode101) {
  test::TempDir home;
  // A regular file stands where the data folder's parent should be, so creating the folder fails.
  test::write_file(home / "a-file", "x");
  auto env = user_environment(home);
  // Only the display's name is passed on; the other variables gtk_display sets stay in the test
  // process.
  env["DISPLAY"] = test::gtk_display().display();
  env["API_BASE_URL"] = "http://127.0.0.1:9/";
  env["VAULTMERE_DATA_DIR"] = (home / "a-file/data").string();
  auto program = Program::start(env);
  std::string error = program.read_error();
  EXPECT_EQ(program.wait(), kStartFailedExitCode);
  EXPECT_NE(error.find("Failed to open local SQLite index: "), std::string::npos) << error;
}

TEST(Program, StartsWithItsIndexAndLogAndKeepsRunning) {
  test::TempDir home;
  auto env = user_environment(home);
  env["DISPLAY"] = test::gtk_display().display();
  env["API_BASE_URL"] = "http://127.0.0.1:9/";
  auto program = Program::start(env);
  fs::path log = home / "data/com.vaultmere.app/logs/Vaultmere.log";
  auto started = [&] {
    if (!fs::exists(log)) return false;
    return test::read_file(log).find("Vaultmere started") != std::string::npos;
  };
  // Up to 600 waits of 50 ms, about 30 seconds, cut short when the program ends.
  for (int i = 0; i < 600 && !started() && program.running(); ++i) std::this_thread::sleep_for(50ms);
  // Killed before its error output is read, as that read would otherwise wait on a live program.
  if (!started()) {
    ::kill(program.pid, SIGKILL);
    FAIL() << "no start in the log; the program said: " << program.read_error();
  }
  EXPECT_TRUE(fs::exists(home / "data/vaultmere/local_index.db"));
  // The log line only proves the start; the pause catches a program that ends right after it.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(program.running());
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.wait(), 128 + SIGTERM);
}

// The second start here has no display, so it tells only on standard error (with one, a
// dialog waits for the person).
TEST(Program, ASecondStartOnTheDataFolderEndsWithItsMessageAndTheFirstShowsItsWindow) {
  test::TempDir home;
  auto env = user_environment(home);
  env["API_BASE_URL"] = "http://127.0.0.1:9/";
  // Copied before DISPLAY is added, so env stays without one for the second start.
  auto with_display = env;
  with_display["DISPLAY"] = test::gtk_display().display();
  auto first = Program::start(with_display);
  fs::path log = home / "data/com.vaultmere.app/logs/Vaultmere.log";
  auto logged = [&](std::string_view text) {
    return fs::exists(log) && test::read_file(log).find(text) != std::string::npos;
  };
  for (int i = 0; i < 600 && !logged("Vaultmere started") && first.running(); ++i) std::this_thread::sleep_for(50ms);
  if (!logged("Vaultmere started")) {
    ::kill(first.pid, SIGKILL);
    FAIL() << "no start in the log; the program said: " << first.read_error();
  }

  auto second = Program::start(env);
  std::string error = second.read_error();
  EXPECT_EQ(second.wait(), kAlreadyRunningExitCode);
  // Compared whole, so any other output on standard error, even a library's warning, fails the
  // test.
  EXPECT_EQ(error, "Vaultmere is already running with the data folder " + (home / "data/vaultmere").string() +
                       ". Its window has been brought forward.\n");
  // Checked once without polling: the first program must have logged the request by the time the
  // second has ended.
  EXPECT_TRUE(logged("Another start on this data folder asked for the window"));
  EXPECT_TRUE(first.running());
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait(), 128 + SIGTERM);
}

}  // namespace
}  // namespace vm::desktop
