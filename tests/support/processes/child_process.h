#pragma once
// Runs a function of the test program itself in a fresh child process, which a test can
// read from line by line and kill at any moment (a crash, as opposed to a cancellation).
//
//   int backup_child(const std::string& input);        // in a test file
//   const ChildRole kBackupChild("backup", backup_child);
//   ...
//   auto child = ChildProcess::start("backup", input);  // this program, as "backup"
//   while (auto line = child.read_line()) ...
//   child.kill();
//
// The program's main asks run_child_if_asked first; the test main does.
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace vm::test {

// The child's whole standard input; its result is the exit status.
using ChildMain = int (*)(const std::string& input);

// Registers a role under `name` for as long as the program runs (a namespace-scope object).
class ChildRole {
 public:
  ChildRole(const char* name, ChildMain main);
};

// The exit status when this process was started as a child, else nothing.
std::optional<int> run_child_if_asked(int argc, char** argv);

// User and system time of `usage`, in seconds.
double cpu_seconds_of(const struct rusage& usage);

class ChildProcess {
 public:
  // Starts this program as `role` with `input` on its standard input (then closed); its
  // standard output comes back through read_line, its standard error is the test's.
  static ChildProcess start(const std::string& role, const std::string& input);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // Kills and reaps a child still running.
  ~ChildProcess();

  // The next line without its newline; nothing once the child closed its output.
  std::optional<std::string> read_line();
  void kill();
  // The exit status, or 128 + the signal that ended it.
  int wait();
  // The processor time (user and system) the child used, once it has been waited for.
  double cpu_seconds() const { return cpu_seconds_; }
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
  double cpu_seconds_ = 0;
};

}  // namespace vm::test
