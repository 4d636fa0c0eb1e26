/*
 * Starts a short-lived server on a free loopback port, sends it one raw GET with a range, stops
 * it, and throws when the answer is not 206.
 */
#include "doubles/common/http_library_warm_up.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/loopback/loopback_client.h"

namespace vm::test {

void warm_up_http_library() {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ready", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listening([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The request line and a range: the two parsers every double's requests go through.
  std::string reply;
  if (int fd = connect_loopback(static_cast<std::uint16_t>(port)); fd >= 0) {
    if (send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-1\r\nConnection: close\r\n\r\n"))
      reply = read_to_close(fd);
    ::close(fd);
  }
  server.stop();
  // Joined before the check below can throw, as destroying a joinable std::thread terminates the
  // program.
  listening.join();
  // A 206 instead of a 200 shows that the range was parsed too.
  if (!reply.starts_with("HTTP/1.1 206")) throw std::runtime_error("the HTTP library's warm-up got no reply: " + reply);
}

}  // namespace vm::test
