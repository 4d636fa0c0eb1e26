/*
 * Answers GET, HEAD, PUT, DELETE and POST requests over TLS as the test's handler decides. One
 * route function records the request, asks the handler for a reply and carries out its mode. The
 * mutex guards the recorded requests and the stop flag, which the destructor sets to wake the
 * requests left in silence.
 */
#include "doubles/tls_fault_server.h"

#include <httplib.h>

#include <chrono>

namespace vm::test {

TlsFaultServer::TlsFaultServer(const std::string& cert_file, const std::string& key_file, Handler handler)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), handler_(std::move(handler)) {
  server_->set_payload_max_length(64u << 20);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    CapturedRequest captured{req.method, req.target, {}, req.body};
    // The library adds the socket's addresses as headers; they were not sent.
    for (const auto& [name, value] : req.headers)
      if (!name.ends_with("_ADDR") && !name.ends_with("_PORT")) captured.headers.emplace_back(name, value);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(captured);
    }
    // Called without the lock, so the handler may call requests() and finds this request already
    // listed. Requests in parallel can run it at the same time.
    FaultReply reply = handler_(captured);
    res.status = reply.status;
    switch (reply.mode) {
      case FaultReply::Mode::Respond:
        res.set_content(reply.body, reply.content_type.c_str());
        break;
      case FaultReply::Mode::CutBody: {
        auto body = std::make_shared<std::string>(reply.body);
        // With a body of 10 bytes and cut_after 4, the reply announces 10, the first call sends
        // bytes 0 to 3, and the next, at offset 4, returns false. A cut past the end is lowered to
        // the body's size.
        std::size_t cut = std::min(reply.cut_after, body->size());
        res.set_content_provider(body->size(), reply.content_type.c_str(),
                                 [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= cut) return false;  // drops the connection
                                   sink.write(body->data() + offset, cut - offset);
                                   return true;
                                 });
        break;
      }
      case FaultReply::Mode::Flood:
        serve_flood(res, reply.flood, reply.content_type.c_str());
        break;
      case FaultReply::Mode::Silence: {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return stopping_; });
        break;
      }
    }
  };
  // The library answers HEAD through the GET route.
  server_->Get(".*", serve);
  server_->Put(".*", serve);
  server_->Delete(".*", serve);
  server_->Post(".*", serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsFaultServer::~TlsFaultServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a waiter between its check and its sleep cannot miss the
    // notification. Waiters must be let go before the join, since the listening thread ends only
    // after its workers.
    stopping_ = true;
  }
  released_.notify_all();
  server_->stop();
  thread_.join();
}

std::vector<CapturedRequest> TlsFaultServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vm::test
