/*
 * Relays each accepted connection to a target port on its own thread. The acceptor thread connects
 * to the target, records both sockets and starts the pipe thread, which copies both ways until
 * either side ends. The mutex guards the list of open sockets, which cut() shuts down and the pipe
 * threads close.
 */
#include "support/loopback/tcp_forwarder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/loopback/loopback_client.h"

namespace vm::test {
TcpForwarder::TcpForwarder(std::uint16_t target) : target_(target) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpForwarder::~TcpForwarder() {
  // The acceptor must end first: after its join no connection can be added, so cut() reaches all
  // that remain and pipes_ can be walked without the lock.
  listener_.stop();
  acceptor_.join();
  cut();
  for (auto& t : pipes_) t.join();
}

void TcpForwarder::accept_loop() {
  for (int client; (client = listener_.accept()) >= 0;) {
    // Counted before the target is tried, so a connection the target refuses counts too.
    ++accepted_;
    int server = connect_loopback(target_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    open_.push_back(client);
    open_.push_back(server);
    pipes_.emplace_back([this, client, server] { pipe(client, server); });
  }
}

void TcpForwarder::pipe(int client, int server) {
  char buffer[1 << 16];
  for (bool open = true; open;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        open = false;
        break;
      }
      for (ssize_t done = 0; done < n;) {
        // The other end is 1 - i: data from the client (0) goes to the server (1). Unlike send
        // with MSG_NOSIGNAL, write raises SIGPIPE on a closed peer, which the test program's main
        // ignores.
        ssize_t w = ::write(fds[1 - i].fd, buffer + done, static_cast<std::size_t>(n - done));
        if (w <= 0) {
          open = false;
          break;
        }
        done += w;
      }
    }
  }
  // Closing under the lock keeps cut() from shutting down a descriptor number already reused
  // elsewhere.
  std::lock_guard lock(mutex_);
  for (int fd : {client, server}) {
    auto it = std::find(open_.begin(), open_.end(), fd);
    if (it != open_.end()) {
      open_.erase(it);
      ::close(fd);
    }
  }
}

void TcpForwarder::cut() {
  std::lock_guard lock(mutex_);
  // Shutting down wakes the pipe threads, which close their ends.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace vm::test
