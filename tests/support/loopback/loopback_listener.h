#pragma once
// A listening TCP socket on 127.0.0.1 with a port of the kernel's choice, for servers that
// tests run themselves. accept() waits for the next connection until stop() is called.
#include <cstdint>

namespace vm::test {

class LoopbackListener {
 public:
  LoopbackListener();  // throws when it cannot listen
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The accepted socket (close-on-exec), or -1 once stop() was called.
  int accept();
  // Ends every accept(), the one waiting now included; callable from any thread.
  void stop();

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

}  // namespace vm::test
