#include <gtest/gtest.h>

#include <csignal>

#include "support/child_process.h"

int main(int argc, char** argv) {
  // A peer that closes a socket must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto status = vm::test::run_child_if_asked(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
