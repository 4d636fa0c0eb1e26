// What the HTTP client's requests cost over loopback with libcurl's blocks wiped before
// they go back: a small GET (a token-sized reply), a service-call-sized POST (a bearer
// header and a JSON body of a few hundred bytes, as each file's calls send) and a 4 MiB
// upload, each on a kept connection (the server keeps connections open as the service
// double does, so the figures are the client's round trip, not reconnects).
#include <httplib.h>

#include <benchmark/benchmark.h>

#include <thread>

#include "adapters/http/http_client.h"

namespace {

struct Site {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  Site() {
    server.set_payload_max_length(64u << 20);
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1'000'000);
    server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"0123456789abcdef0123456789abcdef"})", "application/json");
    });
    server.Post("/call", [](const httplib::Request& req, httplib::Response& res) {
      // Typed as the service double types its replies, which cpp-httplib then sends plain.
      res.set_content(R"({"id":")" + std::to_string(req.body.size()) + R"(","known":false})",
                      "application/json; charset=utf-8");
    });
    server.Put("/upload", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Site() {
    server.stop();
    thread.join();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

void small_get(benchmark::State& state) {
  Site site;
  auto client = vm::http::HttpClient::create({}).value();
  vm::http::Request request{.method = "GET", .url = site.url("/small")};
  for (auto _ : state) {
    auto reply = client->send(request);
    if (!reply || !reply->ok()) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(reply);
  }
}

void service_call(benchmark::State& state) {
  Site site;
  auto client = vm::http::HttpClient::create({}).value();
  vm::http::Request request{
      .method = "POST",
      .url = site.url("/call"),
      .headers = {vm::http::bearer_authorization(std::string(43, 't')), {"Content-Type", "application/json"}},
      .body = R"({"path":")" + std::string(300, 'p') + R"(","size":12345})"};
  for (auto _ : state) {
    auto reply = client->send(request);
    if (!reply || !reply->ok()) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(reply);
  }
}

void upload_4mib(benchmark::State& state) {
  Site site;
  auto client = vm::http::HttpClient::create({}).value();
  vm::http::Request request{.method = "PUT", .url = site.url("/upload"), .body = std::string(4u << 20, 'x')};
  for (auto _ : state) {
    auto reply = client->send(request);
    if (!reply || !reply->ok()) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.body.size()));
}

}  // namespace

BENCHMARK(small_get)->Unit(benchmark::kMicrosecond);
BENCHMARK(service_call)->Unit(benchmark::kMicrosecond);
BENCHMARK(upload_4mib)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
