#include "doubles/common/loopback_http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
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

}  // namespace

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
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (listener_ != INVALID_SOCKET) ::listen(listener_, SOMAXCONN);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  running_ = true;
}

void LoopbackHttpServer::stop() {
  if (!running_) return;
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
