#include "doubles/common/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vm::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Content types whose bodies cpp-httplib would parse (and limit) itself. The pre-routing
// handler hides them under kStashedContentType; restore_content_type puts them back.
constexpr const char* kStashedContentType = "X-Loopback-Original-Content-Type";

bool parsed_by_httplib(const std::string& content_type) {
  return content_type.rfind("multipart/form-data", 0) == 0 ||
         content_type.rfind("application/x-www-form-urlencoded", 0) == 0;
}

// The request object cpp-httplib hands out is its own non-const local; a const view is all
// the hooks get, so the content type is swapped through a cast.
void stash_content_type(const httplib::Request& req) {
  auto& r = const_cast<httplib::Request&>(req);
  std::string content_type = r.get_header_value("Content-Type");
  if (!parsed_by_httplib(content_type)) return;
  r.headers.erase("Content-Type");
  r.headers.emplace("Content-Type", "application/octet-stream");
  r.headers.emplace(kStashedContentType, std::move(content_type));
}

void restore_content_type(const httplib::Request& req) {
  auto& r = const_cast<httplib::Request&>(req);
  if (!r.has_header(kStashedContentType)) return;
  std::string content_type = r.get_header_value(kStashedContentType);
  r.headers.erase(kStashedContentType);
  r.headers.erase("Content-Type");
  r.headers.emplace("Content-Type", std::move(content_type));
}

// One connection's socket as cpp-httplib reads and writes it. Reads are buffered, as the
// library reads a request's head a byte at a time; the buffer lives as long as the
// connection, so that bytes of a next request read with this one are kept for it.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, int wake_fd, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), wake_fd_(wake_fd), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override {
    return begin_ < end_ || (flush() && wait(POLLIN, read_timeout_ms_, false) == Ready::Yes);
  }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_ms_, false) == Ready::Yes; }

  ssize_t read(char* ptr, std::size_t size) override {
    // A held head goes before waiting for the client, which may wait for it ("100 Continue").
    if (!flush()) return -1;
    if (begin_ == end_) {
      // A large read goes straight into the caller's memory.
      if (size >= sizeof buffer_) return receive(ptr, size);
      ssize_t n = receive(buffer_, sizeof buffer_);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // A reply's head is held until its body is written, and both go in one send: sent apart,
  // the head wakes the client, which reads it and waits again for the body.
  ssize_t write(const char* ptr, std::size_t size) override {
    if (held_.empty() && !wrote_ && std::string_view(ptr, size).ends_with("\r\n\r\n")) {
      held_.assign(ptr, size);
      wrote_ = true;
      return static_cast<ssize_t>(size);
    }
    wrote_ = true;
    if (held_.empty()) return send_some(ptr, size, 0);
    if (size <= kJoinedBody) {
      held_.append(ptr, size);
      return flush() ? static_cast<ssize_t>(size) : -1;
    }
    // A large body is not copied: the head goes ahead of it, held back by the kernel until
    // the body's first bytes join it.
    bool sent = send_all(held_.data(), held_.size(), MSG_MORE);
    held_.clear();
    return sent ? send_some(ptr, size, 0) : -1;
  }

  // After each request: what is held goes now.
  bool end_reply() {
    wrote_ = false;
    return flush();
  }

  // Waits up to `timeout_ms` for the connection's next request; false when it idled out,
  // was closed, or the server is stopping.
  bool next_request(int timeout_ms) const { return begin_ < end_ || wait(POLLIN, timeout_ms, true) == Ready::Yes; }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  enum class Ready { Yes, No };

  static constexpr std::size_t kJoinedBody = 64 * 1024;

  bool flush() const {
    if (held_.empty()) return true;
    bool sent = send_all(held_.data(), held_.size(), 0);
    held_.clear();
    return sent;
  }

  bool send_all(const char* ptr, std::size_t size, int flags) const {
    while (size > 0) {
      ssize_t n = send_some(ptr, size, flags);
      if (n < 0) return false;
      ptr += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  ssize_t send_some(const char* ptr, std::size_t size, int flags) const {
    for (;;) {
      ssize_t n = ::send(sock_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (wait(POLLOUT, write_timeout_ms_, false) != Ready::Yes) return -1;
    }
  }

  Ready wait(short events, int timeout_ms, bool until_stopped) const {
    pollfd fds[2] = {{sock_, events, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, until_stopped ? 2 : 1, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[1].revents != 0) return Ready::No;
      return fds[0].revents != 0 ? Ready::Yes : Ready::No;
    }
  }

  ssize_t receive(char* ptr, std::size_t size) {
    for (;;) {
      ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (wait(POLLIN, read_timeout_ms_, false) != Ready::Yes) return -1;
    }
  }

  using NameOf = int (*)(int, sockaddr*, socklen_t*);
  void address(NameOf name_of, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (name_of(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  socket_t sock_;
  int wake_fd_;
  int read_timeout_ms_, write_timeout_ms_;
  char buffer_[4096];
  std::size_t begin_ = 0, end_ = 0;
  mutable std::string held_;  // a reply's head, not sent yet
  bool wrote_ = false;        // the reply to the request being handled has begun
};

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

}  // namespace

KeptAliveServer::KeptAliveServer() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
}

KeptAliveServer::~KeptAliveServer() { ::close(wake_fd_); }

void KeptAliveServer::serve_again() {
  // Clears the stop; the eventfd does not block, so a first start finds nothing to read.
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
  stopping_ = false;
}

void KeptAliveServer::close_idle_connections() {
  stopping_ = true;
  const std::uint64_t one = 1;
  // The counter stays readable, so that every wait sees it, also the ones begun later.
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool KeptAliveServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, wake_fd_, to_ms(read_timeout_sec_, read_timeout_usec_),
                          to_ms(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && !stopping_ && svr_sock_ != INVALID_SOCKET; --left) {
    if (!stream.next_request(static_cast<int>(keep_alive_timeout_sec_ * 1000))) break;
    bool connection_closed = false;
    ok = process_request(stream, left == 1, connection_closed, nullptr);
    if (!stream.end_reply()) ok = false;
    if (!ok || connection_closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

std::vector<std::string> LoggedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  auto all = header_values(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

thread_local bool t_logged = false;

LoopbackHttpServer::LoopbackHttpServer() {
  server_.set_payload_max_length(512u << 20);
  server_.set_keep_alive_timeout(5);
  // A reply goes out in several writes; without this each waits for the client's delayed ACK.
  server_.set_tcp_nodelay(true);
  // cpp-httplib closes a kept-alive connection after five requests by default: a client that
  // makes thousands of calls would spend most of them connecting again.
  server_.set_keep_alive_max_count(1'000'000);
  // A kept-alive connection holds its worker thread until it goes idle for the time-out: a
  // client with many connections at once (a backup with several files in flight) would
  // otherwise wait seconds for a worker.
  server_.new_task_queue = [this] { return new httplib::ThreadPool(worker_threads_); };
  // cpp-httplib listens with a queue of five connections not yet accepted; a client that opens
  // dozens at once (a backup's files in flight) would have the rest of its connection requests
  // dropped and retried a second later. The queue is made as long as the system allows once
  // the socket is bound.
  server_.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listener_ = sock;
  });
  server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    stash_content_type(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Requests that reached no route of ours are logged here, after the fact.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    if (!t_logged) log_request(req);
    t_logged = false;
  });
}

LoggedRequest LoopbackHttpServer::log_request(const httplib::Request& req) {
  restore_content_type(req);
  bool whole = true;
  {
    std::lock_guard lock(mutex_);
    ++seen_;
    // Unkept, the request is looked at only by the faults of its route, found by its path.
    whole = keep_log_ || !faults_.empty();
  }
  if (!whole) return LoggedRequest{req.method, req.path, {}, {}, {}};
  LoggedRequest logged{req.method, req.path, req.target, {req.headers.begin(), req.headers.end()}, req.body};
  std::lock_guard lock(mutex_);
  if (keep_log_) log_.push_back(logged);
  return logged;
}

void LoopbackHttpServer::route(const std::string& method, const std::string& pattern, Handler handler) {
  auto wrapped = [this, method, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    LoggedRequest logged = log_request(req);
    t_logged = true;
    if (auto delay = request_delay(); delay > std::chrono::milliseconds(0)) std::this_thread::sleep_for(delay);
    if (auto fault = take_fault(method, logged); fault && apply_fault(*fault, res)) return;
    handler(req, res);
  };
  if (method == "GET")
    server_.Get(pattern, wrapped);
  else if (method == "POST")
    server_.Post(pattern, wrapped);
  else if (method == "PUT")
    server_.Put(pattern, wrapped);
  else if (method == "PATCH")
    server_.Patch(pattern, wrapped);
  else if (method == "DELETE")
    server_.Delete(pattern, wrapped);
  else
    throw std::invalid_argument("unsupported method " + method);
}

bool LoopbackHttpServer::apply_fault(const Fault& fault, httplib::Response& res) {
  switch (fault.kind) {
    case Fault::Kind::Reply:
      if (fault.release.valid())
        fault.release.wait();
      else
        std::this_thread::sleep_for(fault.delay);
      res.status = fault.status;
      res.set_content(fault.body, fault.content_type.c_str());
      return true;
    case Fault::Kind::Delay:
      std::this_thread::sleep_for(fault.delay);
      return false;
    case Fault::Kind::Hold:
      if (fault.release.valid()) {
        if (fault.delay > std::chrono::milliseconds(0))
          fault.release.wait_for(fault.delay);
        else
          fault.release.wait();
      }
      return false;
    case Fault::Kind::Drop:
      std::this_thread::sleep_for(fault.delay);
      res.status = 200;
      res.set_content_provider(std::max<std::size_t>(fault.body.size(), 16), fault.content_type.c_str(),
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return true;
    case Fault::Kind::CutBody:
    case Fault::Kind::Stall: {
      res.status = 200;
      std::string body = fault.body.empty() ? std::string(64, 'x') : fault.body;
      auto stall = fault.kind == Fault::Kind::Stall ? fault.delay : std::chrono::milliseconds(0);
      res.set_content_provider(body.size(), fault.content_type.c_str(),
                               [body, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   std::this_thread::sleep_for(stall);
                                   return false;
                                 }
                                 sink.write(body.data(), body.size() / 2);
                                 return true;
                               });
      return true;
    }
    case Fault::Kind::Flood:
      serve_flood(res, fault.flood, fault.content_type.c_str());
      return true;
    case Fault::Kind::Silence:
      std::this_thread::sleep_for(fault.delay);
      res.status = 200;
      res.set_content_provider(16, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return true;
  }
  return false;
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::start() {
  if (running_) return;
  server_.serve_again();
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (listener_ != INVALID_SOCKET) ::listen(listener_, SOMAXCONN);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  running_ = true;
}

void LoopbackHttpServer::stop() {
  if (!running_) return;
  server_.close_idle_connections();
  server_.stop();
  thread_.join();
  running_ = false;
}

std::string LoopbackHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::add_fault(std::string method, std::string path, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[{std::move(method), std::move(path)}].push_back(std::move(fault));
}

void LoopbackHttpServer::set_request_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  request_delay_ = delay;
}

std::chrono::milliseconds LoopbackHttpServer::request_delay() const {
  std::lock_guard lock(mutex_);
  return request_delay_;
}

void LoopbackHttpServer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<Fault> LoopbackHttpServer::take_fault(const std::string& method, const LoggedRequest& req) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find({method, req.path});
  if (it == faults_.end()) return std::nullopt;
  auto& queue = it->second;
  auto match = std::find_if(queue.begin(), queue.end(), [&](const Fault& f) { return !f.when || f.when(req); });
  if (match == queue.end()) return std::nullopt;
  if (match->after > 0) {
    --match->after;
    return std::nullopt;
  }
  Fault f = *match;
  if (match->times > 0 && --match->times == 0) queue.erase(match);
  return f;
}

std::vector<LoggedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LoggedRequest> LoopbackHttpServer::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t LoopbackHttpServer::count(std::string_view method, std::string_view path) const {
  return requests_to(method, path).size();
}

std::size_t LoopbackHttpServer::requests_seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void LoopbackHttpServer::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  seen_ = 0;
}

void LoopbackHttpServer::keep_log(bool keep) {
  std::lock_guard lock(mutex_);
  keep_log_ = keep;
}

}  // namespace vm::test
