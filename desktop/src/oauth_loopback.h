#pragma once
// The one-shot loopback receiver of a browser sign-in: a TCP listener on 127.0.0.1 that
// takes the browser's redirect, reads its request line and writes a small page back. Plain
// blocking socket code; the sign-ins run it on a blocking thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vm::desktop {

// The system's text of a socket error: "Connection refused (os error 111)".
std::string socket_error_text(std::error_code error);

class LoopbackConnection {
 public:
  ~LoopbackConnection();
  LoopbackConnection(LoopbackConnection&& other) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  std::expected<void, std::error_code> set_read_timeout(std::chrono::seconds timeout);
  // One line up to and including its line feed, or what came before the end of the stream
  // (empty when the peer closed at once). Read in blocks of 8 KiB; the rest of the request
  // is not wanted and is dropped.
  std::expected<std::string, std::error_code> read_line();
  // The whole text, retrying after interruptions; a send that takes no byte is an error.
  std::expected<void, std::error_code> write_all(std::string_view data);
  // Both directions; failures are ignored.
  void shutdown();

 private:
  friend class LoopbackListener;
  explicit LoopbackConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Why waiting for the connection ended without one.
struct LoopbackWaitError {
  enum class Kind { SetNonBlocking, Accept, TimedOut };
  Kind kind;
  std::error_code error;  // not for TimedOut
};

class LoopbackListener {
 public:
  // Listens on 127.0.0.1:`port`; port 0 lets the system choose a free one.
  static std::expected<LoopbackListener, std::error_code> bind(std::uint16_t port);
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::expected<std::uint16_t, std::error_code> local_port() const;
  // Polls for the first connection every 100 ms; gives up after `limit` (none: waits for
  // ever). The connection reads and writes in blocking mode.
  std::expected<LoopbackConnection, LoopbackWaitError> accept_one(std::optional<std::chrono::milliseconds> limit);
  void close();

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "HTTP/1.1 200 OK" with the page as text/html, its length, and "Connection: close".
std::string html_page_reply(std::string_view body);

}  // namespace vm::desktop
