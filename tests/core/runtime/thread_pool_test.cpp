/*
 * Checks a fixed-size thread pool whose spawn returns a task handle that is joined for the result.
 * Latches prove what runs at the same moment, and hour-long cancellable sleeps stand for work that
 * ends only on a stop request, so a lost request shows as a hang. The shutdown tests rely on the
 * destructor requesting stop and then waiting until queued and newly spawned tasks have run.
 */
#include "runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancellable_wait.h"

namespace vm {
namespace {

TEST(ThreadPool, RunsTasksOnItsWorkersAndReturnsTheirResults) {
  ThreadPool pool(3);
  EXPECT_EQ(pool.size(), 3u);
  std::vector<Task<std::pair<int, std::thread::id>>> tasks;
  for (int i = 0; i < 50; ++i)
    tasks.push_back(pool.spawn([i] { return std::pair{i * i, std::this_thread::get_id()}; }));
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    auto [value, id] = tasks[i].join();
    EXPECT_EQ(value, i * i);
    threads.insert(id);
  }
  // Joining must wait for a worker and not run the task on the calling thread.
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  // An upper bound only, since a quick worker may take several tasks before the others wake.
  EXPECT_LE(threads.size(), 3u);
}

TEST(ThreadPool, RunsAsManyTasksAtOnceAsItHasWorkers) {
  constexpr int kWorkers = 4;
  ThreadPool pool(kWorkers);
  // Each task waits for all the others: this finishes only if all run at the same time.
  std::latch all_running(kWorkers);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < kWorkers; ++i) tasks.push_back(pool.spawn([&] { all_running.arrive_and_wait(); }));
  for (auto& t : tasks) t.join();
}

TEST(ThreadPool, MoveOnlyResultsAndCallables) {
  ThreadPool pool(1);
  auto owned = std::make_unique<std::string>("payload");
  // The captured unique_ptr makes the callable move-only, and mutable is needed to move the
  // pointer out as the result.
  auto task = pool.spawn([owned = std::move(owned)]() mutable { return std::move(owned); });
  EXPECT_EQ(*task.join(), "payload");
}

TEST(ThreadPool, DestructionStopsRunningTasksAndStillRunsQueuedOnes) {
  std::atomic<int> ran{0};
  std::atomic<int> saw_stop{0};
  std::vector<Task<void>> tasks;
  {
    // With a single worker, the ten tasks spawned later stay queued behind the sleeping one until
    // shutdown.
    ThreadPool pool(1);
    std::latch started(1);
    tasks.push_back(pool.spawn([&](std::stop_token stop) {
      started.count_down();
      // Runs until the pool asks it to end.
      sleep_for(std::chrono::hours(1), stop);
      ++ran;
    }));
    // Makes sure the first task holds the worker before the others are queued and the pool is
    // destroyed.
    started.wait();
    for (int i = 0; i < 10; ++i)
      tasks.push_back(pool.spawn([&](std::stop_token stop) {
        if (stop.stop_requested()) ++saw_stop;
        ++ran;
      }));
  }
  EXPECT_EQ(ran, 11);
  // Only the ten queued tasks count here; the first one is stopped too but does not add to
  // saw_stop, hence 11 runs and 10 stops.
  EXPECT_EQ(saw_stop, 10);
  for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
}

TEST(ThreadPool, TasksSpawnedDuringShutdownStillRun) {
  std::atomic<int> depth{0};
  Task<Task<int>> outer;
  {
    ThreadPool pool(2);
    outer = pool.spawn([&pool, &depth](std::stop_token stop) {
      // Sleeps until the destructor requests stop, so the spawn below happens while the pool is
      // shutting down.
      sleep_for(std::chrono::hours(1), stop);
      return pool.spawn([&depth] { return ++depth; });
    });
  }
  // The first join yields the inner task and the second its value; both handles stay usable after
  // the pool is gone.
  EXPECT_EQ(outer.join().join(), 1);
}

TEST(ThreadPool, CancelledJoinLeavesTheTaskRunning) {
  ThreadPool pool(1);
  std::stop_source release;
  // The task listens to its own token and not to the pool's, so neither the cancelled join nor a
  // pool shutdown ends its sleep.
  auto task = pool.spawn([token = release.get_token()] {
    sleep_for(std::chrono::hours(1), token);
    return 7;
  });
  std::stop_source cancel;
  cancel.request_stop();
  // A join with a token gives an optional, empty when the wait was cancelled; the task itself goes
  // on.
  EXPECT_EQ(task.join(cancel.get_token()), std::nullopt);
  EXPECT_FALSE(task.is_finished());
  release.request_stop();
  EXPECT_EQ(task.join(), 7);
}

TEST(ThreadPool, ManyThreadsSpawnAtOnce) {
  ThreadPool pool(4);
  std::atomic<int> sum{0};
  std::vector<std::thread> spawners;
  for (int s = 0; s < 8; ++s)
    spawners.emplace_back([&] {
      std::vector<Task<void>> mine;
      for (int i = 0; i < 500; ++i) mine.push_back(pool.spawn([&] { sum.fetch_add(1); }));
      for (auto& t : mine) t.join();
    });
  for (auto& t : spawners) t.join();
  // Eight threads with 500 tasks each make 4000 additions; a task lost or run twice would change
  // the sum.
  EXPECT_EQ(sum, 8 * 500);
}

}  // namespace
}  // namespace vm
