/*
 * Covers finding the path of the running program and starting a program detached from this one.
 * The path test changes APPIMAGE for each case; the launcher test starts a small script that
 * reports on itself through a file, since a detached program returns nothing to its starter.
 */
#include "shell/running_program.h"

#include <gtest/gtest.h>

#include "shell/program_launcher.h"
#include "support/files/temp_dir.h"
#include "support/processes/scoped_env.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

TEST(RunningProgram, AnAppImageIsItsOwnFileElseTheExecutable) {
  fs::path exe = fs::canonical("/proc/self/exe");
  struct Case {
    std::optional<std::string> appimage;
    fs::path program;
  };
  std::vector<Case> cases = {
      {std::nullopt, exe},
      {"/home/alex/Applications/Vaultmere.AppImage", "/home/alex/Applications/Vaultmere.AppImage"},
      {"Vaultmere.AppImage", exe},  // relative: not a file anyone could start at login
      {"", exe},
  };
  for (const auto& c : cases) {
    // An absent value leaves the variable unset, which is a different case from the empty one
    // below it.
    test::ScopedEnv appimage("APPIMAGE", c.appimage);
    EXPECT_EQ(running_program_path(), c.program) << c.appimage.value_or("(unset)");
  }
}

TEST(SessionProgramLauncher, StartsTheProgramInASessionOfItsOwnWithoutArguments) {
  test::TempDir dir;
  fs::path out = dir / "ran";
  // The script writes to a ".part" file and renames it, so the polling loop never reads half a
  // line. The space in its name checks that the path is not split.
  fs::path program =
      dir.write("new program", "#!/bin/sh\necho \"$# $$ $(cut -d' ' -f6 /proc/$$/stat)\" > '" + out.string() +
                                   ".part' && mv '" + out.string() + ".part' '" + out.string() + "'\n");
  fs::permissions(program, fs::perms(0755));
  SessionProgramLauncher launcher;
  ASSERT_TRUE(launcher.start_detached(program));
  std::string ran;
  // Waits at most about ten seconds, 1000 rounds of 10 ms.
  for (int i = 0; i < 1000 && ran.empty(); ++i) {
    if (fs::exists(out))
      ran = test::read_file(out);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream fields(ran);
  // The starting values match neither check, so a script that never reported fails both.
  int args = -1;
  long pid = 0, session = -1;
  fields >> args >> pid >> session;
  EXPECT_EQ(args, 0) << ran;
  EXPECT_EQ(pid, session) << ran;  // it leads its own session

  // A program that does not exist is reported by the call itself, although the start is detached.
  auto missing = launcher.start_detached(dir / "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot start " + (dir / "gone").string())) << missing.error();
}

}  // namespace
}  // namespace vm::desktop
