#pragma once
// The loopback stand-ins of the service that the connection and area-client tests run
// against, and the runner of the area-client tables.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/api/http_api_with_auth.h"
#include "doubles/common/loopback_http_server.h"

namespace vm::test {

struct Canned {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

inline const std::string kUnauthorizedBody = R"({"type":"Unauthorized","data":null})";

// What a call came to, as one comparable text: the decoded reply written back as JSON
// ("null" for a reply without content), or the error's kind and text.
inline std::string describe(const ApiClientError& e) {
  switch (e.kind()) {
    case ApiClientError::Kind::Api:
      return "Api:" + e.to_string();
    case ApiClientError::Kind::Transport:
      return "Transport";
    case ApiClientError::Kind::InvalidUrl:
      return "InvalidUrl:" + e.text();
  }
  return "?";
}
template <class T>
std::string outcome(const ApiResult<T>& r) {
  if (!r) return describe(r.error());
  if constexpr (std::is_void_v<T>)
    return "null";
  else
    return json::to_json(*r);
}

// Identifiers of the sample records, one per letter: $S storage, $D device, $B backup
// configuration, $U user, $J backup job, $F job file, $V file version, $C chunk, $R restore
// job, $G collection run.
inline std::string id_text(char letter) {
  static const std::string kLetters = "SDBUJFVCRG";
  auto n = kLetters.find(letter);
  if (n == std::string::npos) throw std::invalid_argument(std::string("no sample id ") + letter);
  std::string tail = std::to_string(n + 1);
  return "0190a7b2-3c4d-7e8f-9a0b-" + std::string(12 - tail.size(), '0') + tail;
}
inline Uuid id(char letter) { return *Uuid::parse_hyphenated(id_text(letter)); }
// `json` with every "$X" replaced by the text of id(X).
inline std::string fill(std::string json) {
  for (std::size_t pos; (pos = json.find('$')) != std::string::npos;) json.replace(pos, 2, id_text(json[pos + 1]));
  return json;
}

// A loopback service that answers every path with the replies scripted for it, in order,
// the last one repeating; a path without a script gets a NotFound error body.
class ScriptedService {
 public:
  explicit ScriptedService(HttpApiOptions options = {}) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Canned c = next(req.path);
      res.status = c.status;
      res.set_content(c.body, c.type.c_str());
    };
    server_.route("POST", "/.*", handler);
    server_.route("GET", "/.*", handler);
    server_.start();
    connection_ = HttpApiWithAuth::create(server_.base_url() + "/", std::move(options));
  }
  // Stops the server first: a handler still running reads the scripts.
  ~ScriptedService() { server_.stop(); }

  void script(const std::string& path, std::vector<Canned> replies) {
    std::lock_guard lock(mutex_);
    scripts_[path] = {replies.begin(), replies.end()};
  }
  void sign_in(std::string access = "token-1", std::string refresh = "refresh-1") const {
    connection_->store_tokens({SecretText(access), SecretText(refresh)});
  }
  const HttpApiWithAuth& connection() const { return *connection_; }
  LoopbackHttpServer& server() { return server_; }

 private:
  Canned next(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& q = scripts_[path];
    if (q.empty()) return {404, R"({"type":"NotFound","data":{"resource":"route"}})"};
    Canned c = q.front();
    if (q.size() > 1) q.pop_front();
    return c;
  }

  LoopbackHttpServer server_;
  std::optional<HttpApiWithAuth> connection_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Canned>> scripts_;
};

// The service the area tables run against: signed in as "token-1", renewing as "token-2".
class AreaService : public ScriptedService {
 public:
  AreaService() {
    script("/auth/refresh", {{200, R"({"access_token":"token-2","refresh_token":"refresh-2"})"}});
    sign_in();
  }
};

// One authorised operation of an area client, with what it must send and what it must make
// of a 200 reply.
struct OperationCase {
  std::string name;
  std::function<std::string()> call;  // the outcome() of one call
  std::string method;
  std::string path;
  std::optional<std::string> body;  // exact bytes; none: no body and no Content-Type
  std::string reply;                // the body of the 200 reply
  bool no_content = false;
  // The outcome of the 200 reply; empty: the reply itself ("null" for no content), i.e.
  // every field was read and nothing invented.
  std::string expect = {};
};

inline void expect_sent(const LoggedRequest& r, const OperationCase& c, std::string_view token) {
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.target, c.path);
  EXPECT_EQ(r.header_values("Authorization"), std::vector<std::string>{"Bearer " + std::string(token)});
  if (c.body) {
    EXPECT_EQ(r.body, *c.body);
    EXPECT_EQ(r.header_values("Content-Type"), std::vector<std::string>{"application/json"});
  } else {
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(r.header_values("Content-Type").empty()) << *r.header("Content-Type");
  }
}

// For each operation: the request on the wire and the decoded reply; the reply kinds that
// matter (an empty body fails a record reply, while a reply without content accepts only
// nothing or null); and after a 401 one refresh and one resend of the same request.
inline void run_operation_table(AreaService& s, const std::vector<OperationCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.sign_in();
    s.server().clear_log();
    s.script(c.path, {{200, c.reply}});
    std::string expect = !c.expect.empty() ? c.expect : c.no_content ? "null" : c.reply;
    EXPECT_EQ(c.call(), expect);
    auto sent = s.server().requests();
    ASSERT_EQ(sent.size(), 1u);
    expect_sent(sent[0], c, "token-1");

    if (c.no_content) {
      for (const char* body : {"", "null", " null\n"}) {
        s.script(c.path, {{200, body}});
        EXPECT_EQ(c.call(), "null") << "body " << body;
      }
      for (const char* body : {"{}", "[]", "0"}) {
        s.script(c.path, {{200, body}});
        EXPECT_TRUE(c.call().starts_with("InvalidUrl:Failed to parse response: ")) << "body " << body;
      }
    } else {
      s.script(c.path, {{200, ""}});
      EXPECT_TRUE(c.call().starts_with("InvalidUrl:Failed to parse empty response: "));
    }

    s.server().clear_log();
    s.script(c.path, {{401, kUnauthorizedBody}, {200, c.reply}});
    EXPECT_EQ(c.call(), expect);
    auto attempts = s.server().requests();
    ASSERT_EQ(attempts.size(), 3u);
    expect_sent(attempts[0], c, "token-1");
    EXPECT_EQ(attempts[1].path, "/auth/refresh");
    expect_sent(attempts[2], c, "token-2");
  }
}

}  // namespace vm::test
