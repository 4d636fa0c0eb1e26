/*
 * Starts a server and holds the constructor until the server has printed its first line, which is
 * kept as the sign that it is ready. The pipe is closed after that line, so later output is not
 * collected. A constructed object therefore always has a running child to end, which the
 * destructor relies on.
 */
#include "support/processes/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>

extern char** environ;

namespace vm::test {
namespace {

// The bytes up to the first newline; nothing when the pipe closed or `within` passed first.
std::optional<std::string> read_first_line(int fd, std::chrono::milliseconds within) {
  std::string line;
  // The deadline is fixed once and each poll gets only the time left, so a server sending single
  // bytes cannot stretch the limit. After 29 of 30 seconds, the next poll waits at most one
  // second.
  auto deadline = std::chrono::steady_clock::now() + within;
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    line.push_back(c);
  }
  line.pop_back();
  return line;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::string& hint) {
  const std::string failure = argv.at(0) + " did not start (" + hint + ")";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(failure);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  auto line = rc == 0 ? read_first_line(out[0], std::chrono::seconds(30)) : std::nullopt;
  ::close(out[0]);
  if (!line) {
    // The destructor does not run when a constructor throws, so a server that started but stayed
    // silent is killed and reaped here.
    if (rc == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    throw std::runtime_error(failure);
  }
  ready_line_ = std::move(*line);
}

ServerProcess::~ServerProcess() {
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vm::test
