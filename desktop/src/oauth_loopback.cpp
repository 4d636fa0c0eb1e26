#include "oauth_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "ports/storage_error.h"

namespace vm::desktop {
namespace {

constexpr std::size_t kReadBlock = 8192;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::error_code last_error() { return {errno, std::system_category()}; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string socket_error_text(std::error_code error) { return make_io_cause(error)->display(); }

// ---- connection

LoopbackConnection::~LoopbackConnection() { close_fd(fd_); }
LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<void, std::error_code> LoopbackConnection::set_read_timeout(std::chrono::seconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<std::string, std::error_code> LoopbackConnection::read_line() {
  std::string line;
  char block[kReadBlock];
  while (true) {
    ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return line;
    std::string_view got(block, static_cast<std::size_t>(n));
    auto newline = got.find('\n');
    if (newline != std::string_view::npos) {
      line.append(got.substr(0, newline + 1));
      return line;
    }
    line.append(got);
  }
}

std::expected<void, std::error_code> LoopbackConnection::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void LoopbackConnection::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// ---- listener

std::expected<LoopbackListener, std::error_code> LoopbackListener::bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  LoopbackListener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
    return std::unexpected(last_error());
  return listener;
}

LoopbackListener::~LoopbackListener() { close_fd(fd_); }
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<std::uint16_t, std::error_code> LoopbackListener::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(last_error());
  return ntohs(addr.sin_port);
}

std::expected<LoopbackConnection, LoopbackWaitError> LoopbackListener::accept_one(
    std::optional<std::chrono::milliseconds> limit) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(LoopbackWaitError{LoopbackWaitError::Kind::SetNonBlocking, last_error()});
  auto start = std::chrono::steady_clock::now();
  while (true) {
    // accept4 without SOCK_NONBLOCK: the connection is blocking whatever the listener is.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return LoopbackConnection(fd);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(LoopbackWaitError{LoopbackWaitError::Kind::Accept, last_error()});
    if (limit && std::chrono::steady_clock::now() - start > *limit)
      return std::unexpected(LoopbackWaitError{LoopbackWaitError::Kind::TimedOut, {}});
    std::this_thread::sleep_for(kPollInterval);
  }
}

void LoopbackListener::close() { close_fd(fd_); }

std::string html_page_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace vm::desktop
