#pragma once
// A server a test starts (Xvfb, dbus-daemon): run with no shell between, its standard input
// empty and its standard error dropped, its standard output a pipe from which the line it
// prints once it takes clients is read (a display number, an address). The server is ended
// (SIGTERM, then reaped) with the object.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vm::test {

class ServerProcess {
 public:
  // `argv[0]` is looked up in PATH. Throws std::runtime_error "{name} did not start ({hint})"
  // when it cannot be started or prints no line within 30 seconds.
  ServerProcess(const std::vector<std::string>& argv, const std::string& hint);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The first line it printed, without its newline.
  const std::string& ready_line() const { return ready_line_; }

 private:
  pid_t pid_ = -1;
  std::string ready_line_;
};

}  // namespace vm::test
