#pragma once
// The base of every loopback double of an outside service: a cpp-httplib server on
// 127.0.0.1 with an ephemeral port, a log of every request as it arrived (exact body bytes),
// and faults scripted per route. A double registers its routes with route() before start();
// faults apply to routes registered that way, and requests to no route are logged too.
//
// Form-encoded and multipart/form-data bodies reach handlers and the log as the raw bytes
// sent, with the Content-Type as sent: cpp-httplib would otherwise refuse form bodies over
// 8 KiB, merge form fields into the query parameters and keep no raw multipart body.
// `path` values (log, faults, route patterns) are percent-decoded by cpp-httplib; `target`
// keeps the bytes as sent.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doubles/common/flood_reply.h"

namespace vm::test {

// cpp-httplib's server, but a kept-alive connection waits for its next request in one poll.
// The library's own wait is a loop of 10 ms polls and 1 ms sleeps: with the hundreds of
// connections a backup keeps open, those loops woke this machine thousands of times a second,
// on the processors the client under test needs, and a request that came during a sleep
// waited for it. The connection's reads and writes also try the socket before polling it.
class KeptAliveServer : public httplib::Server {
 public:
  KeptAliveServer();
  ~KeptAliveServer() override;
  KeptAliveServer(const KeptAliveServer&) = delete;
  KeptAliveServer& operator=(const KeptAliveServer&) = delete;

  // Ends the waits of idle connections, which then close: before stop(), which would
  // otherwise wait for each of them to idle out.
  void close_idle_connections();
  // Before the server listens again after a stop.
  void serve_again();

 private:
  bool process_and_close_socket(socket_t sock) override;

  int wake_fd_ = -1;  // an eventfd, readable once the server stops
  std::atomic<bool> stopping_{false};
};

struct LoggedRequest {
  std::string method;
  std::string path;                                 // without the query
  std::string target;                               // path and query as sent
  std::multimap<std::string, std::string> headers;  // as cpp-httplib keeps them
  std::string body;

  // All values of a header, whatever the letter case of its name.
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

struct Fault {
  enum class Kind {
    Reply,    // answer with `status` and `body` instead of the route (after `delay`, or
              // once `release` is ready when it is set)
    Delay,    // wait `delay`, then run the route as usual
    Drop,     // send the status line and headers, then close without a body (after `delay`)
    CutBody,  // send half of `body` (declared whole), then close
    Silence,  // accept, then say nothing for `delay`, then close
    Stall,    // send half of `body` (declared whole), then nothing for `delay`, then close
    Hold,     // wait until `release` is ready (or `delay`, when longer than zero, has
              // passed), then run the route as usual
    Flood,    // answer 200 with the `flood` body, made as the client reads it
  };
  Kind kind = Kind::Reply;
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // How many matching requests the fault applies to (then it is used up); 0 = every one.
  int times = 1;
  // Matching requests to let through untouched before the fault applies.
  int after = 0;
  // When set, only requests it accepts match (the others neither see nor use the fault).
  // Called under the server's lock: it must not call back into the server.
  std::function<bool(const LoggedRequest&)> when;
  // Hold and Reply: the request is answered once this is ready (a std::promise<void> set by
  // the test).
  std::shared_future<void> release;
  Flood flood;
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  virtual ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Registers `handler` for `method` ("GET", "POST", "PUT", "PATCH", "DELETE") and a
  // cpp-httplib path pattern (a regular expression). The request is logged and a scripted
  // fault for (method, request path) runs instead of, or before, the handler.
  void route(const std::string& method, const std::string& pattern, Handler handler);

  httplib::Server& server() { return server_; }
  // Binds and starts serving on a background thread; returns once it accepts connections.
  void start();
  // Closes the idle kept-alive connections and waits for the worker threads: a request still
  // being answered is finished first.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:{port}" (no trailing slash).
  std::string base_url() const;

  // Scripts a fault for requests with this method and path (the path without query). Faults
  // of one route queue up: the first one still unused that matches a request applies.
  void add_fault(std::string method, std::string path, Fault fault);
  void clear_faults();
  // Every routed request waits this long before it is answered (faults come after it), as
  // a network with that round trip would make it; 0 (the default) for none.
  void set_request_delay(std::chrono::milliseconds delay);
  std::chrono::milliseconds request_delay() const;

  static constexpr std::size_t kWorkerThreads = 64;
  // Before start(): a kept-alive connection holds its worker, so a client with more
  // connections than workers waits for one to idle out. A real service serves them all.
  void set_worker_threads(std::size_t n) { worker_threads_ = n; }

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Every request logged since the last clear_log(), kept or not.
  std::size_t requests_seen() const;
  void clear_log();
  // False: requests are only counted (requests_seen), not kept. A benchmark's hundreds of
  // thousands of calls kept whole, headers and bodies, cost this process more than the
  // routes do, on the processors the client under measure needs.
  void keep_log(bool keep);

 private:
  std::optional<Fault> take_fault(const std::string& method, const LoggedRequest& req);
  LoggedRequest log_request(const httplib::Request& req);
  // True when the fault answered the request (the handler must not run).
  static bool apply_fault(const Fault& fault, httplib::Response& res);

  KeptAliveServer server_;
  std::size_t worker_threads_ = kWorkerThreads;
  std::thread thread_;
  int port_ = 0;
  socket_t listener_ = INVALID_SOCKET;
  bool running_ = false;
  mutable std::mutex mutex_;
  std::vector<LoggedRequest> log_;
  std::size_t seen_ = 0;
  bool keep_log_ = true;
  std::map<std::pair<std::string, std::string>, std::deque<Fault>> faults_;
  std::chrono::milliseconds request_delay_{0};
};

}  // namespace vm::test
