#pragma once
// The loopback end of a browser sign-in, shared by the Google and Microsoft sign-ins: a TCP
// listener on 127.0.0.1, the wait for the browser's one request line, the reply pages, and
// the query encoding of the redirect.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vm::desktop {

// A listening socket on 127.0.0.1; closed when dropped.
class LoopbackListener {
 public:
  // Binds 127.0.0.1:`port` (0: a free port the system chooses) and listens.
  static std::expected<LoopbackListener, std::error_code> bind(std::uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::expected<std::uint16_t, std::error_code> local_port() const;
  int fd() const { return fd_; }

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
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
  // closed; at most kMaxRequestLine bytes.
  std::string request_line;
};

inline constexpr std::size_t kMaxRequestLine = 8192;

struct LoopbackWaitError {
  enum class Kind {
    TimedOut,  // no request line before the limit
    Accept,    // accepting failed
    Read,      // reading the request line failed (or it is not UTF-8)
  };
  Kind kind;
  std::string system_text;  // the system's text ("... (os error N)"); empty for TimedOut
};

// Waits for the first connection that sends a request line, for at most `limit` in all.
// Connections that close (or break) without sending a byte are ignored, and pending
// connections are read side by side, so a browser's silent pre-connection neither ends nor
// holds up the wait. The listener and every other connection are closed on return.
std::expected<BrowserRequest, LoopbackWaitError> wait_for_request_line(LoopbackListener listener,
                                                                     std::chrono::milliseconds limit);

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
    "<html><body><h2>Authorization successful!</h2><p>You can close this tab and return to Vaultmere.</p></body></html>";
inline constexpr std::string_view kOAuthFailurePage =
    "<html><body><h2>Authorization failed</h2><p>Return to Vaultmere and try again.</p></body></html>";

// The whole HTTP/1.1 200 reply carrying `page` as text/html, closing the connection.
std::string oauth_page_reply(std::string_view page);

}  // namespace vm::desktop
