#include "shell/process_guard.h"

#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "support/processes/child_process.h"

namespace vm::desktop {
namespace {

// The dumpable flag before and after, in a process of its own: the test program's own
// flag stays as it is.
int dumpable_child(const std::string&) {
  int before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  auto made = make_process_non_dumpable();
  int after = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  std::printf("%d %s %d\n", before, made ? "ok" : made.error().c_str(), after);
  std::fflush(stdout);
  return 0;
}
const test::ChildRole kDumpableChild("dumpable", dumpable_child);

TEST(ProcessGuard, TheProcessCanNoLongerBeDumped) {
  auto child = test::ChildProcess::start("dumpable", "");
  EXPECT_EQ(child.read_line(), "1 ok 0");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace vm::desktop
