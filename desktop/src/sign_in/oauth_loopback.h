#pragma once
// The loopback end of a browser sign-in, shared by the Google and Microsoft sign-ins: a TCP
// listener on 127.0.0.1 and ::1, the request lines of its connections, the reply pages, and the
// query encoding of the redirect.
//
// Any local program can connect to the listener, so nothing a connection sends or holds
// back may end or stall the wait: connections are read side by side, one that sends no
// whole request line within 5 s is closed, and when too many are open the oldest goes.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "domain/secret.h"

namespace vm::desktop {

// What a checked redirect hands back to its sign-in.
struct OAuthCallback {
  SecretString code;
  std::string state;
};

// Listening sockets on one port of both loopback addresses, 127.0.0.1 and ::1; closed when
// dropped. The redirect names "localhost", which a browser may reach on either address: a
// port held on one only would let another local program take the callback on the other.
class LoopbackListener {
 public:
  // Binds `port` on 127.0.0.1 and ::1 and listens. With 0 the system chooses a port free on
  // both (a port taken on one address is never used). A given port taken on either address
  // fails. Where the machine has no ::1, 127.0.0.1 alone is held.
  static std::expected<LoopbackListener, std::error_code> bind(std::uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::expected<std::uint16_t, std::error_code> local_port() const;
  // The listening sockets: 127.0.0.1's, then ::1's (-1 where the machine has no ::1).
  std::array<int, 2> fds() const { return fds_; }

 private:
  explicit LoopbackListener(std::array<int, 2> fds) : fds_(fds) {}
  std::array<int, 2> fds_{-1, -1};
};

// An accepted browser connection; closed when dropped.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(int fd) : fd_(fd) {}
  ~LoopbackConnection();
  LoopbackConnection(LoopbackConnection&& other) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // Writes all of `data`, retrying after interruptions.
  std::expected<void, std::error_code> write_all(std::string_view data) const;
  // Shuts both directions down; a failure does not matter to the caller.
  void shutdown() const;

 private:
  int fd_ = -1;
};

struct BrowserRequest {
  LoopbackConnection connection;
  // Up to and including the first line feed, or everything sent before the connection
  // closed; at most kMaxRequestLine bytes, valid UTF-8.
  std::string request_line;
};

inline constexpr std::size_t kMaxRequestLine = 8192;
// Connections held open at once while their request lines are awaited.
inline constexpr std::size_t kMaxPendingConnections = 32;
// How long a connection may take to send its whole request line.
inline constexpr std::chrono::milliseconds kRequestLineLimit{5000};

struct LoopbackWaitError {
  enum class Kind {
    TimedOut,  // no request line before the limit
    Accept,    // accepting failed
  };
  Kind kind;
  std::string system_text;  // the system's text ("... (os error N)"); empty for TimedOut
};

// The request lines that arrive on a listener, one connection after another, until the
// overall limit. Connections that close or break without a byte, send a line that is not
// UTF-8, or send no whole line within `line_limit` are closed and passed over. The listener
// and every connection still pending are closed when this goes.
class RequestLines {
 public:
  RequestLines(LoopbackListener listener, std::chrono::milliseconds limit,
               std::chrono::milliseconds line_limit = kRequestLineLimit);
  ~RequestLines();
  RequestLines(const RequestLines&) = delete;
  RequestLines& operator=(const RequestLines&) = delete;

  // The next connection with a request line; TimedOut once the overall limit has passed.
  std::expected<BrowserRequest, LoopbackWaitError> next();

 private:
  struct Pending {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string bytes;
  };
  // The request line of a connection that became readable; none while it is incomplete or
  // when the connection was passed over (its fd is then -1).
  std::optional<std::string> read_line(Pending& p);
  std::expected<void, LoopbackWaitError> accept_pending(int listening);

  LoopbackListener listener_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds line_limit_;
  std::vector<Pending> pending_;
  std::optional<LoopbackWaitError> setup_error_;
};

// The second white-space-separated token of a request line; none with fewer than two.
std::optional<std::string> request_target(std::string_view request_line);

// The raw (undecoded) pairs of a request target's query: the text after the first "?" up
// to the next "?" or the end, split at "&" and at each piece's first "="; pieces without
// "=" are skipped. None when the target has no "?".
std::optional<std::vector<std::pair<std::string, std::string>>> query_pairs(std::string_view target);

// An application/x-www-form-urlencoded value decoded whole: "+" is a space, "%" with two
// hexadecimal digits that byte, anything else as it is; invalid UTF-8 becomes U+FFFD.
std::string decode_query_value(std::string_view value);
// The same encoding's serialisation of UTF-8 text: ASCII letters, digits, "*", "-", "."
// and "_" stay, a space becomes "+", every other byte "%XX" in upper-case hexadecimal.
std::string encode_query_value(std::string_view text);

inline constexpr std::string_view kOAuthSuccessPage =
    "<html><body><h2>Authorization successful!</h2><p>You can close this tab and return to "
    "Vaultmere.</p></body></html>";
inline constexpr std::string_view kOAuthFailurePage =
    "<html><body><h2>Authorization failed</h2><p>Return to Vaultmere and try again.</p></body></html>";

// The whole HTTP/1.1 200 reply carrying `page` as text/html, closing the connection.
std::string oauth_page_reply(std::string_view page);
// The 404 reply to a request for any other path.
std::string oauth_not_found_reply();

}  // namespace vm::desktop
