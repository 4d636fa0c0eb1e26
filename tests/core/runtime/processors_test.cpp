/*
 * Checks that the count of usable processors follows the affinity mask of the calling thread. The
 * mask is read once, then narrowed to chosen subsets on short-lived threads, and the count seen
 * under each is compared with the subset's size.
 */
#include "runtime/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

namespace vm {
namespace {

std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 stands for the calling thread, so this is the mask that the test itself runs
  // under.
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Narrowed on a thread of its own, so that the test program's other threads keep their mask.
std::size_t usable_under(const std::vector<int>& cpus) {
  std::size_t seen = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    // A failed assertion returns from the lambda only; seen then stays 0 and the caller's
    // comparison fails as well.
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    seen = usable_processors();
  }).join();
  return seen;
}

TEST(UsableProcessors, FollowTheThreadsAffinityMaskNotTheMachinesCount) {
  const std::vector<int> all = allowed_processors();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(usable_processors(), all.size());
  struct Case {
    std::string name;
    std::vector<int> cpus;
  };
  std::vector<Case> cases = {{"one processor", {all.back()}}};
  // Both subsets need a second processor: with only one, the first would name it twice and the
  // other would be an empty mask.
  if (all.size() >= 2) {
    cases.push_back({"two apart", {all.front(), all.back()}});
    cases.push_back({"all but one", std::vector<int>(all.begin() + 1, all.end())});
  }
  for (const Case& c : cases) EXPECT_EQ(usable_under(c.cpus), c.cpus.size()) << c.name;
}

}  // namespace
}  // namespace vm
