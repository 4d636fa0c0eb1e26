#pragma once
// A loopback HTTPS server for the failures real S3 servers rarely give on demand: scripted
// statuses, a body cut short, a request left unanswered. It records every request as it
// arrived (raw target, headers, body), which also serves to check request signing.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "doubles/common/flood_reply.h"

namespace httplib {
class SSLServer;
}

namespace vm::test {

struct CapturedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct FaultReply {
  enum class Mode {
    Respond,  // status, headers and body
    CutBody,  // announces the whole body, sends `cut_after` bytes of it, then closes
    Silence,  // never answers (until the server stops)
    Flood,    // 200 with the `flood` body, made as the client reads it
  };
  Mode mode = Mode::Respond;
  int status = 200;
  std::string content_type = "application/xml";
  std::string body;
  std::size_t cut_after = 0;
  Flood flood;
};

class TlsFaultServer {
 public:
  using Handler = std::function<FaultReply(const CapturedRequest&)>;
  // Serves with the given PEM certificate chain and key on 127.0.0.1, a free port.
  TlsFaultServer(const std::string& cert_file, const std::string& key_file, Handler handler);
  ~TlsFaultServer();
  TlsFaultServer(const TlsFaultServer&) = delete;
  TlsFaultServer& operator=(const TlsFaultServer&) = delete;

  int port() const { return port_; }
  std::vector<CapturedRequest> requests() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  Handler handler_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::vector<CapturedRequest> requests_;
};

}  // namespace vm::test
