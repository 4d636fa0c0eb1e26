#include "runtime/detached.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>

namespace vm {
namespace {

using namespace std::chrono_literals;

// Leaves a thread idle, waiting for a next task.
void leave_an_idle_thread() {
  spawn_detached([] {});
  ASSERT_TRUE(wait_for_detached_tasks(5s));
}

TEST(Detached, TasksStartedWhileThreadsIdleAllRunAtOnce) {
  leave_an_idle_thread();
  constexpr int kTasks = 6;
  // Each task waits for all the others: they end only if none waits behind another.
  std::latch all_running(kTasks);
  std::atomic<int> ended{0};
  for (int i = 0; i < kTasks; ++i)
    spawn_detached([&] {
      all_running.arrive_and_wait();
      ++ended;
    });
  ASSERT_TRUE(wait_for_detached_tasks(10s));
  EXPECT_EQ(ended.load(), kTasks);
}

TEST(Detached, AForkedChildRunsItsTasksThoughTheParentHadIdleThreads) {
  leave_an_idle_thread();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> ran{false};
    spawn_detached([&] { ran = true; });
    ::_exit(wait_for_detached_tasks(5s) && ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's task never ran";
}

}  // namespace
}  // namespace vm
