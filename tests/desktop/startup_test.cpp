/*
 * Checks the decisions and side effects of program start-up, from pure functions up to a whole
 * HeadlessShell set-up. The base URL, the log filter and the data folder are tested as rules that
 * turn input or environment into a value. The log file, the descriptor limit and set-up are tested
 * by what they leave behind in the file system or the process. Environment variables, the umask
 * and the descriptor limit belong to the whole process, so tests that change them use scoped
 * helpers or put the old value back.
 */
#include "program/startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "program/headless/headless_shell.h"
#include "program/setup.h"
#include "support/files/file_modes.h"
#include "support/files/temp_dir.h"
#include "support/processes/scoped_env.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

TEST(Startup, TheBaseUrlMustBeHttpsOrPlainHttpToThisComputer) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> url;  // none: refused
  };
  std::vector<Case> cases = {
      {std::nullopt, std::string(default_api_base_url())},
      {"https://api.example.com/v1/", "https://api.example.com/v1/"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"http://127.1.2.3:9/", "http://127.1.2.3:9/"},
      {"http://localhost:3000/", "http://localhost:3000/"},
      {"http://[::1]:3000/", "http://[::1]:3000/"},
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {"ftp://h/", std::nullopt},
      {"http://example.com/", std::nullopt},
      {"http://127.0.0.1.example.com/", std::nullopt},
      {" https://api.example.com/", std::nullopt},  // used unchanged, not trimmed
  };
  for (const auto& c : cases) {
    auto url = api_base_url(c.value);
    if (c.url) {
      EXPECT_EQ(url, *c.url) << c.value.value_or("(unset)");
    } else {
      // Dereferencing the value is fine here, since the one row without a value is an accepted
      // one.
      ASSERT_FALSE(url) << *c.value;
      EXPECT_TRUE(url.error().starts_with("Invalid API_BASE_URL: ")) << url.error();
    }
  }
  // A value that is not UTF-8 reads as unset, and api_base_url then turns unset into the default.
  test::ScopedEnv env("API_BASE_URL", std::string("https://\xff.example/"));
  EXPECT_EQ(api_base_url_from_environment(), std::nullopt);
  env.set("http://127.0.0.1:1/");
  EXPECT_EQ(api_base_url_from_environment(), "http://127.0.0.1:1/");
}

// The time is fixed at the epoch so that each line has a known text and length.
log::Record record(std::string message) {
  return {std::chrono::system_clock::time_point{}, log::Level::Info, "desktop_lib", std::move(message), {}, {}};
}
// "[1970-01-01][00:00:00][desktop_lib][INFO] " is 42 bytes, the newline one more.
constexpr std::size_t kLineOverhead = 43;

TEST(Startup, TheLogFileStaysUnderItsLimit) {
  // Opening keeps a file under the limit (appending to it) and starts one at the limit anew.
  struct Case {
    std::size_t existing;
    std::size_t after_open;
  };
  // One byte decides: 39,999 bytes are kept, 40,000 start the file anew.
  for (auto c : {Case{39'999, 39'999}, Case{40'000, 0}, Case{50'000, 0}, Case{100, 100}}) {
    test::TempDir dir;
    test::write_file(dir / "Vaultmere.log", std::string(c.existing, 'x'));
    auto sink = RotatingFileSink::open(dir / "Vaultmere.log").value();
    EXPECT_EQ(fs::file_size(dir / "Vaultmere.log"), c.after_open) << c.existing;
    sink->write(record("start"));
    // The message "start" makes a line of 43 + 5 = 48 bytes. After 39,999 that would be 40,047,
    // over the limit, so the file begins again and holds just those 48; after 100 it grows to 148.
    std::size_t appended = c.after_open + kLineOverhead + 5;
    EXPECT_EQ(fs::file_size(dir / "Vaultmere.log"), appended <= 40'000 ? appended : kLineOverhead + 5) << c.existing;
  }

  test::TempDir dir;
  // The logs folder does not exist yet, so opening has to create it; its mode is checked at the
  // end.
  auto sink = RotatingFileSink::open(dir / "logs/Vaultmere.log").value();
  // 40,000 - 43 - 100 gives 39,857 characters, a line of 39,900 bytes. The next message has 57
  // characters and makes a line of exactly 100.
  std::string fill(40'000 - kLineOverhead - 100, 'a');
  sink->write(record(fill));                                   // 39,900 bytes
  sink->write(record(std::string(100 - kLineOverhead, 'b')));  // exactly 40,000: stays
  EXPECT_EQ(fs::file_size(dir / "logs/Vaultmere.log"), 40'000u);
  sink->write(record("c"));  // would pass the limit: a new file begins with it
  EXPECT_EQ(test::read_file(dir / "logs/Vaultmere.log"), "[1970-01-01][00:00:00][desktop_lib][INFO] c\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "logs/Vaultmere.log").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the log folder is readable by others";
}

TEST(Startup, LevelsFollowTheLongestConfiguredTarget) {
  auto filter = program_log_filter();
  struct Case {
    log::Level level;
    std::string target;
    bool written;
  };
  // A module below a configured target inherits its level, so http::client follows http. The http
  // and sqlite adapters are written from Warn up, the rest from Debug up, which leaves Trace out
  // everywhere.
  std::vector<Case> cases = {
      {log::Level::Debug, "desktop_lib::commands", true},
      {log::Level::Debug, "vaultmere_core::applications::backup::backup_job", true},
      {log::Level::Info, "vaultmere_core::adapters::http", false},
      {log::Level::Debug, "vaultmere_core::adapters::http::client", false},
      {log::Level::Warn, "vaultmere_core::adapters::http", true},
      {log::Level::Info, "vaultmere_core::adapters::sqlite", false},
      {log::Level::Warn, "vaultmere_core::adapters::sqlite::pool", true},
      {log::Level::Debug, "some_library", true},
      {log::Level::Trace, "desktop_lib", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.enabled(c.level, c.target), c.written) << c.target;
}

TEST(Startup, TheOpenFileLimitIsRaisedToTheMostTheSystemGrants) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = before;
  // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
  // limit, whereas a lowered hard limit could not be undone.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  // Restored before the expectations, so that a failing one does not leave later tests with a
  // changed limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

// VAULTMERE_DATA_DIR comes first, then XDG_DATA_HOME, then HOME. The steps build on each other:
// each change is made on top of the variables left by the one before.
TEST(Startup, TheDataDirectoryComesFromTheEnvironment) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", (dir / "home").string());
  test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv data("VAULTMERE_DATA_DIR", std::nullopt);
  EXPECT_EQ(data_directory(), dir / "home/.local/share/vaultmere");
  EXPECT_EQ(app_folder(), dir / "home/.local/share/com.vaultmere.app");
  xdg.set((dir / "xdg").string());
  EXPECT_EQ(data_directory(), dir / "xdg/vaultmere");
  xdg.set("relative/xdg");  // only an absolute one counts
  EXPECT_EQ(data_directory(), dir / "home/.local/share/vaultmere");
  // Unlike the XDG folder, this one counts even when relative, and an empty value means the
  // current folder. Bytes that are not UTF-8 count as unset; since the XDG value is still relative
  // at that point, the home folder is used.
  data.set("relative/data");
  EXPECT_EQ(data_directory(), fs::path("relative/data"));
  data.set("");
  EXPECT_EQ(data_directory(), fs::path("."));
  data.set(std::string("/tmp/\xff"));
  EXPECT_EQ(data_directory(), dir / "home/.local/share/vaultmere");
}

TEST(Startup, SetUpCreatesThePrivateDataFolderAndTheIndex) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  // The parent of this data folder is a regular file, so the folder cannot be created and set-up
  // has to report it.
  HeadlessShell below_a_file({.data_dir = dir / "file/data"});
  auto refused = below_a_file.set_up();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to open local SQLite index: ")) << refused.error();

  // Under the loosest umask, everything set-up makes in the data folder is the user's alone.
  test::ScopedUmask loosest;
  HeadlessShell fresh({.data_dir = dir / "a/b"});
  ASSERT_TRUE(fresh.set_up());
  EXPECT_TRUE(fs::exists(dir / "a/b/local_index.db"));
  auto mode = test::file_mode;
  for (auto folder : {dir / "a", dir / "a/b"}) EXPECT_EQ(mode(folder), 0700u) << folder;
  // Counting the files makes sure the loop saw at least one, since modes checked over an empty
  // folder would prove nothing.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "a/b")) {
    EXPECT_EQ(mode(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
    files += entry.is_regular_file();
  }
  EXPECT_GE(files, 1u);

  // A folder an earlier version left open to others is closed at start-up.
  fs::create_directories(dir / "old");
  ::chmod((dir / "old").c_str(), 0755);
  HeadlessShell earlier({.data_dir = dir / "old"});
  ASSERT_TRUE(earlier.set_up());
  EXPECT_EQ(mode(dir / "old"), 0700u);
  // A first set-up unlocks nothing, registers no device and leaves the scheduler stopped.
  EXPECT_FALSE(fresh.app().state.keys->unlocked());
  EXPECT_EQ(fresh.app().state.device_id->get(), std::nullopt);
  EXPECT_FALSE(fresh.app().state.scheduler->running());
}

}  // namespace
}  // namespace vm::desktop
