/*
 * Listens on a loopback port and hands out connections until told to stop. The constructor also
 * opens a pipe, and accept() polls it beside the socket so that stop() can wake it from another
 * thread.
 */
#include "support/loopback/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vm::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free one; getsockname then writes the choice into this address.
  sockaddr_in a = loopback(0);
  socklen_t n = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(a.sin_port);
}

// Wakes nobody: a thread inside accept() must be ended with stop() and joined first.
LoopbackListener::~LoopbackListener() {
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

int LoopbackListener::accept() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so a connection still waiting is not taken after stop(). The byte
    // is never read, which keeps the pipe readable for later calls.
    if (fds[1].revents) return -1;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return client;
  }
}

void LoopbackListener::stop() {
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
}

}  // namespace vm::test
