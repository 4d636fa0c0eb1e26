#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "doubles/common/http_library_warm_up.h"
#include "support/processes/child_process.h"

namespace {

// A test that hangs is reported before the runner's time limit kills it without a word: its
// name and every thread's stack (gdb, when the machine has it), then an abort. The limit is
// VAULTMERE_TEST_HANG_SECONDS (default 540, under the runner's 600); 0 turns it off.
class HangReporter final : public ::testing::EmptyTestEventListener {
 public:
  explicit HangReporter(std::chrono::seconds limit) : watched_(std::make_shared<Watched>()) {
    // The thread keeps what it watches: the listener goes with the test program's end. It is
    // running before the tests are: under the address sanitizer a thread's start allocates,
    // and a test that forked at that moment gave its child an allocator locked for good.
    std::latch started(1);
    std::thread([watched = watched_, limit, &started] {
      started.count_down();
      watch(*watched, limit);
    }).detach();
    started.wait();
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(watched_->mutex);
    watched_->name = std::string(info.test_suite_name()) + "." + info.name();
    watched_->started = std::chrono::steady_clock::now();
    watched_->running = true;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(watched_->mutex);
    watched_->running = false;
  }

 private:
  struct Watched {
    std::mutex mutex;
    std::string name;
    std::chrono::steady_clock::time_point started;
    bool running = false;
  };

  static void watch(Watched& watched, std::chrono::seconds limit) {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::string name;
      {
        std::lock_guard lock(watched.mutex);
        if (!watched.running || std::chrono::steady_clock::now() - watched.started < limit) continue;
        name = watched.name;
      }
      std::fprintf(stderr, "\n== %s is still running after %lld s; the stacks of its threads:\n", name.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      print_stacks();
      std::abort();
    }
  }

  static void print_stacks() {
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::string pid = std::to_string(::getpid());
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
      ::execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "set pagination off", "-ex",
               "thread apply all bt 40", static_cast<char*>(nullptr));
      std::fprintf(stderr, "(no gdb on this machine: no stacks)\n");
      ::_exit(127);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
  }

  std::shared_ptr<Watched> watched_;
};

std::chrono::seconds hang_limit() {
  const char* set = std::getenv("VAULTMERE_TEST_HANG_SECONDS");
  return std::chrono::seconds(set && *set ? std::atoll(set) : 540);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes a socket must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__SANITIZE_THREAD__)
  vm::test::warm_up_http_library();
#endif
  if (auto status = vm::test::run_child_if_asked(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  if (auto limit = hang_limit(); limit.count() > 0)
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangReporter(limit));
  return RUN_ALL_TESTS();
}
