/*
 * Runs a registered function in a second process that is this same program, started again with a
 * role flag in its arguments. The parent makes two pipes, spawns the program, writes the whole
 * input and closes that pipe; the child finds its role by name, reads its input to the end and
 * returns the function's result. The parent then takes output line by line and ends with a wait.
 * Once status_ is set the process has been reaped, so kill, wait and the destructor leave the pid
 * alone from then on.
 */
#include "support/processes/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace vm::test {
namespace {

constexpr std::string_view kFlag = "--vaultmere-child=";

// A local static is built on first use, so ChildRole objects in other source files can register
// during static initialisation, whatever order the files are initialised in.
std::map<std::string, ChildMain>& roles() {
  static std::map<std::string, ChildMain> r;
  return r;
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("writing to the child: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// A second registration under the same name replaces the first.
ChildRole::ChildRole(const char* name, ChildMain main) { roles()[name] = main; }

std::optional<int> run_child_if_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(kFlag)) continue;
    // What follows the flag is the role: "--vaultmere-child=backup" looks up "backup".
    auto role = roles().find(std::string(arg.substr(kFlag.size())));
    if (role == roles().end()) {
      std::cerr << "no child role " << arg << "\n";
      return 2;
    }
    std::string input;
    char chunk[4096];
    // The loop ends at end of file, which comes only when the parent has closed its write end, so
    // the role starts with its input complete.
    for (ssize_t n; (n = ::read(0, chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 2;
      input.append(chunk, static_cast<std::size_t>(n));
    }
    return role->second(input);
  }
  return std::nullopt;
}

ChildProcess ChildProcess::start(const std::string& role, const std::string& input) {
  int in[2], out[2];
  // O_CLOEXEC keeps the child from inheriting the pipe ends under their original numbers. A child
  // holding its own copy of in[1] would never see its input end. The copies dup2 makes at 0 and 1
  // lose the flag and survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string flag = std::string(kFlag) + role;
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, flag.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  write_all(in[1], input);
  ::close(in[1]);
  return ChildProcess(pid, out[0]);
}

// The source is left with -1 in both fields, so its destructor neither kills the child nor closes
// the pipe.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffer_(std::move(other.buffer_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill();
    wait();
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::read_line() {
  for (;;) {
    // One read may bring several lines or part of one, so the buffer is searched before reading
    // again. With "a\nb\nc" buffered, two calls return "a" and "b" without a read, and "c" stays
    // until its newline arrives.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

double cpu_seconds_of(const struct rusage& usage) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

int ChildProcess::wait() {
  // A process can be reaped only once, so later calls return the stored status.
  if (status_) return *status_;
  int raw = 0;
  struct rusage usage {};
  while (::wait4(pid_, &raw, 0, &usage) < 0 && errno == EINTR) {
  }
  cpu_seconds_ = cpu_seconds_of(usage);
  // A child ended by SIGKILL (9) gives 137; one that returned 3 gives 3.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return *status_;
}

}  // namespace vm::test
