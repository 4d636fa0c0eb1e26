#pragma once
// Helpers of the doubles' self-tests: hand-written requests over vm::http::HttpClient, a
// PKCE pair, and a one-shot loopback receiver standing in for a sign-in's listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/http/http_client.h"
#include "doubles/common/http_forms.h"
#include "doubles/common/oauth_grants.h"
#include "doubles/google/google_double.h"
#include "doubles/microsoft/microsoft_double.h"

namespace vm::test::checks {

using Json = nlohmann::json;

// A client per request: no idle connection outlives the request, so stopping a server never
// waits for a kept-alive connection to time out.
inline std::shared_ptr<http::HttpClient> client() {
  return http::HttpClient::create({.total_timeout = std::chrono::seconds(20)}).value();
}

// "a=1&b=2" with every value percent-encoded.
inline std::string encode_pairs(const FormPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs)
    out += (out.empty() ? "" : "&") + percent_encode_component(k) + "=" + percent_encode_component(v);
  return out;
}

inline std::vector<http::Header> bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

inline http::Response send(http::Request request) {
  auto r = client()->send(request);
  EXPECT_TRUE(r.has_value()) << request.method << " " << request.url << ": " << (r ? "" : r.error().message);
  return r ? *r : http::Response{};
}

inline Json json_of(const http::Response& r) {
  Json j = Json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

inline http::Response post_form(const std::string& url, const FormPairs& fields) {
  return send({.method = "POST",
               .url = url,
               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
               .body = encode_pairs(fields)});
}

struct Pkce {
  std::string verifier = random_token("", 64);  // 86 characters
  std::string challenge = s256_challenge(verifier);
};

// The value of a query parameter of a Location header or address (decoded).
inline std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  auto pairs = parse_form(raw_query(url));
  return pairs ? form_value(*pairs, name) : std::nullopt;
}

// The consent parameters in the order each sign-in sends them.
inline FormPairs google_sign_in(const GoogleDouble& g, const std::string& redirect_uri, const Pkce& pkce,
                                const std::string& state) {
  return {{"client_id", g.client_id()},
          {"redirect_uri", redirect_uri},
          {"response_type", "code"},
          {"scope", g.drive_api_base_url() + "/auth/drive.file openid email"},
          {"access_type", "offline"},
          {"prompt", "consent"},
          {"code_challenge", pkce.challenge},
          {"code_challenge_method", "S256"},
          {"state", state}};
}

inline const std::string kOneDriveScope = "openid profile email offline_access Files.ReadWrite.AppFolder";

inline FormPairs microsoft_sign_in(const MicrosoftDouble& ms, const std::string& redirect_uri, const Pkce& pkce,
                                   const std::string& state) {
  return {{"client_id", ms.client_id()},      {"response_type", "code"},         {"redirect_uri", redirect_uri},
          {"response_mode", "query"},         {"scope", kOneDriveScope},         {"state", state},
          {"code_challenge", pkce.challenge}, {"code_challenge_method", "S256"}, {"prompt", "select_account"}};
}

// One parameter changed: "<drop>" removes it, "<twice>" repeats it, an absent one is added.
inline FormPairs with_change(FormPairs params, const std::string& name, const std::string& value) {
  auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
  if (it == params.end())
    params.emplace_back(name, value);
  else if (value == "<drop>")
    params.erase(it);
  else if (value == "<twice>")
    params.emplace_back(name, it->second);
  else
    it->second = value;
  return params;
}

struct ConsentCase {
  std::string name;
  std::string value;
  long status;
  std::string error;  // expected in the redirect; "" for a page without redirect
};

// Sends the sign-in's parameters with each case's change and checks the consent step's answer.
template <typename Params, typename Authorise>
void expect_consent_refusals(const std::vector<ConsentCase>& cases, Params params, Authorise authorise) {
  for (const auto& c : cases) {
    http::Response r = authorise(with_change(params(), c.name, c.value));
    EXPECT_EQ(r.status, c.status) << c.name << "=" << c.value;
    std::string location(r.header("location").value_or(""));
    if (c.error.empty()) {
      EXPECT_TRUE(location.empty()) << c.name << "=" << c.value;
    } else {
      EXPECT_EQ(query_param(location, "error"), c.error) << c.name << "=" << c.value;
      EXPECT_EQ(query_param(location, "code"), std::nullopt);
    }
  }
}

// Accepts one connection on 127.0.0.1, reads its request line and answers with a page, as a
// sign-in's listener does. The request line (without CRLF) is the future's value; "" when
// the connection sent nothing.
class LoopbackReceiver {
 public:
  LoopbackReceiver() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackReceiver() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }

  // Serves `connections` connections in turn; the last one's request line is the result.
  std::future<std::vector<std::string>> serve(int connections = 1) {
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    auto future = promise->get_future();
    thread_ = std::thread([this, connections, promise] {
      std::vector<std::string> lines;
      for (int i = 0; i < connections; ++i) {
        int c = ::accept(fd_, nullptr, nullptr);
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string line;
        char ch;
        while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
          std::string page = "<html><body>done</body></html>";
          std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
              "\r\nConnection: close\r\n\r\n" + page;
          ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
        lines.push_back(line);
      }
      promise->set_value(lines);
    });
    return future;
  }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vm::test::checks
