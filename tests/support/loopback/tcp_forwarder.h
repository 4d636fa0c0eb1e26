#pragma once
// A loopback TCP forwarder for connection tests: every connection to its port is piped to
// the current target port. The target can be switched for the connections that come next,
// and cut() ends every piped connection at once, as a server going away would.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback/loopback_listener.h"

namespace vm::test {

class TcpForwarder {
 public:
  explicit TcpForwarder(std::uint16_t target);
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  void set_target(std::uint16_t target) { target_ = target; }
  void cut();
  // Connections accepted so far.
  int connections() const { return accepted_; }

 private:
  void accept_loop();
  void pipe(int client, int server);

  LoopbackListener listener_;
  std::atomic<std::uint16_t> target_;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;  // both ends of every piped connection
  std::vector<std::thread> pipes_;
  std::thread acceptor_;
};

}  // namespace vm::test
