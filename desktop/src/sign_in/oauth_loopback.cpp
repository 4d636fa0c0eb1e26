/*
 * Holds the sockets and the text handling of a browser sign-in on this machine. A bound
 * LoopbackListener is moved into RequestLines, whose next() polls the listening sockets and the
 * pending connections together and hands out one connection with its request line. The caller can
 * then take the target and its query apart with the text functions and answer over the same
 * connection. Each descriptor has one owner at a time, and -1 marks one that is closed or handed
 * on.
 */
#include "sign_in/oauth_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "api_types/hex.h"
#include "domain/utf8.h"

namespace vm::desktop {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Resetting to -1 makes a second call harmless and lets RequestLines find the closed entries it
// has to erase.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A socket of `family` listening on its loopback address at `port`.
std::expected<int, std::error_code> listen_on(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    // Keeps this socket to IPv6 whatever the system's default, so it does not overlap the separate
    // IPv4 socket on the same port.
    int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(fd, 16) != 0) {
    // The error is read before closing, because close may overwrite errno.
    auto ec = last_error();
    close_fd(fd);
    return std::unexpected(ec);
  }
  return fd;
}

// The machine has no IPv6, or no ::1 on its loopback interface.
bool no_ipv6_loopback(std::error_code ec) {
  // EPFNOSUPPORT is compared by number because std::errc has no name for it.
  return ec == std::errc::address_family_not_supported || ec == std::errc::address_not_available ||
         ec.value() == EPFNOSUPPORT;
}

std::string system_text(std::error_code ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

}  // namespace

std::expected<LoopbackListener, std::error_code> LoopbackListener::bind(std::uint16_t port) {
  // A port the system chose on 127.0.0.1 may be held on ::1 by another program: choose again.
  constexpr int kAttempts = 64;
  for (int attempt = 0;; ++attempt) {
    auto v4 = listen_on(AF_INET, port);
    if (!v4) return std::unexpected(v4.error());
    // From here the listener owns the IPv4 socket, so every error return and every new attempt
    // closes it.
    LoopbackListener listener({*v4, -1});
    auto chosen = listener.local_port();
    if (!chosen) return std::unexpected(chosen.error());
    // The second socket must use the number the first one got. If port 0 yields 40001 and ::1
    // already has 40001 in use, both are given up and the system is asked again.
    auto v6 = listen_on(AF_INET6, *chosen);
    if (v6) {
      listener.fds_[1] = *v6;
      return listener;
    }
    if (no_ipv6_loopback(v6.error())) return listener;
    // Only a system-chosen port is worth another try; a given port would meet the same conflict.
    // The last of the 64 attempts reports its error.
    if (port != 0 || v6.error() != std::errc::address_in_use || attempt + 1 == kAttempts)
      return std::unexpected(v6.error());
  }
}

LoopbackListener::~LoopbackListener() {
  for (int& fd : fds_) close_fd(fd);
}
// Leaving -1 behind keeps the moved-from object's destructor from closing sockets that now belong
// to this one.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fds_(std::exchange(other.fds_, std::array<int, 2>{-1, -1})) {}
LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    for (int& fd : fds_) close_fd(fd);
    fds_ = std::exchange(other.fds_, std::array<int, 2>{-1, -1});
  }
  return *this;
}

// Asks the IPv4 socket, which is always the first of the pair; after binding port 0 this is how
// the chosen number becomes known.
std::expected<std::uint16_t, std::error_code> LoopbackListener::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fds_[0], reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(last_error());
  return ntohs(addr.sin_port);
}

LoopbackConnection::~LoopbackConnection() { close_fd(fd_); }
LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<void, std::error_code> LoopbackConnection::write_all(std::string_view data) const {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the whole program.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    // send may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void LoopbackConnection::shutdown() const { ::shutdown(fd_, SHUT_RDWR); }

// The overall limit runs from construction, not from the first next(). The listening sockets
// become non-blocking because accept_pending accepts until nothing is left and would otherwise
// hang there. A failure is kept, and every next() returns it.
RequestLines::RequestLines(LoopbackListener listener, std::chrono::milliseconds limit,
                           std::chrono::milliseconds line_limit)
    : listener_(std::move(listener)), deadline_(std::chrono::steady_clock::now() + limit), line_limit_(line_limit) {
  for (int fd : listener_.fds())
    if (fd >= 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
      setup_error_ = LoopbackWaitError{LoopbackWaitError::Kind::Accept, system_text(last_error())};
}

RequestLines::~RequestLines() {
  for (auto& p : pending_) close_fd(p.fd);
}

std::optional<std::string> RequestLines::read_line(Pending& p) {
  char buf[kMaxRequestLine];
  // Accepted sockets do not inherit O_NONBLOCK on Linux, hence MSG_DONTWAIT. The length is never
  // 0, since a connection that has filled its 8192 bytes is returned or closed at once; so n == 0
  // can only mean the peer closed.
  ssize_t n = ::recv(p.fd, buf, kMaxRequestLine - p.bytes.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
  if (n > 0) p.bytes.append(buf, static_cast<std::size_t>(n));
  bool ended = n <= 0;
  auto lf = p.bytes.find('\n');
  if (!ended && lf == std::string::npos && p.bytes.size() < kMaxRequestLine) return std::nullopt;
  // A connection that broke, or closed without a word, is not a browser's request.
  if (n < 0 || p.bytes.empty()) {
    close_fd(p.fd);
    return std::nullopt;
  }
  // Without a line feed, the peer has closed or the limit is reached, and what came counts as the
  // line. Otherwise "GET / HTTP/1.1\r\nHost" yields the text through "\n", and the bytes after it
  // are dropped.
  std::string line = lf == std::string::npos ? std::move(p.bytes) : p.bytes.substr(0, lf + 1);
  if (!is_valid_utf8(line)) {
    close_fd(p.fd);
    return std::nullopt;
  }
  return line;
}

// Takes every waiting connection of one listening socket, until accept4 would block. A connection
// aborted before it was accepted is skipped, so a peer's early exit does not end the wait.
std::expected<void, LoopbackWaitError> RequestLines::accept_pending(int listening) {
  while (true) {
    int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(LoopbackWaitError{LoopbackWaitError::Kind::Accept, system_text(last_error())});
    }
    // Room for the newcomer: idle connections cannot keep the browser out.
    if (pending_.size() >= kMaxPendingConnections) {
      // Newcomers are appended, so the front entry is the oldest.
      close_fd(pending_.front().fd);
      pending_.erase(pending_.begin());
    }
    pending_.push_back({fd, std::chrono::steady_clock::now() + line_limit_, {}});
  }
}

std::expected<BrowserRequest, LoopbackWaitError> RequestLines::next() {
  using Clock = std::chrono::steady_clock;
  if (setup_error_) return std::unexpected(*setup_error_);
  while (true) {
    auto now = Clock::now();
    if (now >= deadline_) return std::unexpected(LoopbackWaitError{LoopbackWaitError::Kind::TimedOut, {}});
    for (auto& p : pending_)
      if (now >= p.deadline) close_fd(p.fd);
    std::erase_if(pending_, [](const Pending& p) { return p.fd < 0; });

    auto wake = deadline_;
    for (const auto& p : pending_) wake = std::min(wake, p.deadline);
    // Rounding up keeps a remainder such as 0.4 ms from becoming a zero timeout and a busy loop.
    // The clamp below also bounds the value before the cast to int; after at most a second the
    // loop simply recalculates.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    auto listening = listener_.fds();
    std::vector<pollfd> fds{{listening[0], POLLIN, 0}, {listening[1], POLLIN, 0}};  // poll skips -1
    for (const auto& p : pending_) fds.push_back({p.fd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait.count(), 1, 1000)));
    if (ready < 0 && errno != EINTR)
      return std::unexpected(LoopbackWaitError{LoopbackWaitError::Kind::Accept, system_text(last_error())});
    if (ready <= 0) continue;

    // Entry i of `fds` belongs to pending_[i - 2], so pending_ must keep its order during this
    // loop. read_line therefore only marks a connection with -1, and erasing waits until the loop
    // is done or being left.
    for (std::size_t i = listening.size(); i < fds.size(); ++i) {
      // Any event counts, not just POLLIN: a hang-up or error must reach recv so that the
      // connection gets closed.
      if (!fds[i].revents) continue;
      Pending& p = pending_[i - listening.size()];
      if (auto line = read_line(p)) {
        // The descriptor moves to the request, so erasing its entry does not close it. Other
        // pending connections keep their bytes and deadlines for the next call.
        BrowserRequest request{LoopbackConnection(std::exchange(p.fd, -1)), std::move(*line)};
        std::erase_if(pending_, [](const Pending& q) { return q.fd < 0; });
        return request;
      }
    }
    std::erase_if(pending_, [](const Pending& p) { return p.fd < 0; });
    // Accepting comes last because it can erase the oldest entry and append new ones, which would
    // break the index match above.
    for (std::size_t i = 0; i < listening.size(); ++i)
      if (fds[i].revents)
        if (auto accepted = accept_pending(listening[i]); !accepted) return std::unexpected(accepted.error());
  }
}

// "GET /callback?code=a HTTP/1.1" gives "/callback?code=a"; the method is not checked.
std::optional<std::string> request_target(std::string_view line) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t pos = 0;
  for (int token = 0; token < 2; ++token) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !is_space(line[pos])) ++pos;
    if (start == pos) return std::nullopt;
    if (token == 1) return std::string(line.substr(start, pos - start));
  }
  return std::nullopt;
}

// "/callback?code=a%2Fb&state=x=y?z" gives ("code", "a%2Fb") and ("state", "x=y"). A bare
// "/callback?" gives an empty list, which differs from none.
std::optional<std::vector<std::pair<std::string, std::string>>> query_pairs(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('?'));
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos)
      out.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string decode_query_value(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      // "%2F" becomes 2 * 16 + 15 = 47, the byte "/". A cut-off "%2" at the end fails the length
      // test and stays as it is.
      bytes.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // UTF-8 is checked only once all bytes are together, since one character may span several
  // escapes, as in "%C3%A9".
  return to_utf8_lossy(bytes);
}

std::string encode_query_value(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type keeps bytes from 0x80 up positive, so the shift gives a valid index: 0xC3
  // becomes "%C3".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string oauth_not_found_reply() {
  constexpr std::string_view kPage = "<html><body><h2>Not found</h2></body></html>";
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(kPage.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(kPage);
}

std::string oauth_page_reply(std::string_view page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(page);
}

}  // namespace vm::desktop
