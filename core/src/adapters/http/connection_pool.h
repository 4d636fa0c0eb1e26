#pragma once
// The libcurl handles an HttpClient sends through, kept with their connections between
// requests. A handle keeps the client's settings; a request sets only what is its own, and
// giving the handle back undoes that, so that an idle handle holds none of a request's
// buffers or secrets. A handle's transfers run on a multi handle of its own, woken by its
// sockets. Handles are taken and given back from any thread; a taken one is its taker's alone.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "adapters/http/client_options.h"

namespace vm::http {

class ConnectionPool {
 public:
  // `options` are the client's and outlive the pool.
  explicit ConnectionPool(const ClientOptions& options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The handle used most recently of the idle ones, or a new one with the client's settings;
  // nullptr when libcurl cannot make one.
  CURL* take();
  // Takes back a handle whose request is over: what the request set is undone and the handle
  // kept for the next request. The oldest idle handles beyond the most kept, and those idle
  // for longer than the client's idle lifetime, are closed.
  void give_back(CURL* h);
  // Closes a handle with its connection, for one that may hold a broken connection.
  static void drop(CURL* h);

  // Runs the transfer `h` was set up for until it ends; libcurl's result of it.
  CURLcode perform(CURL* h);

  // TCP connections the pool's handles have opened so far.
  std::uint64_t connections_opened() const { return connections_opened_.load(std::memory_order_relaxed); }

 private:
  struct Driver;
  struct Idle {
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };
  static Driver* driver_of(CURL* h);
  static void clear_request(CURL* h);
  void configure(CURL* h) const;

  const ClientOptions& options_;
  const std::chrono::milliseconds idle_lifetime_;
  curl_slist* connect_to_ = nullptr;  // read by every handle's requests, so it lives as long
  std::mutex mutex_;
  std::deque<Idle> idle_;  // the most recently used last
  std::atomic<std::uint64_t> connections_opened_{0};
};

}  // namespace vm::http
