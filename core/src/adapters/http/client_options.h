#pragma once
// The settings an HttpClient holds for all its requests: limits, trust, where it connects
// and how long it keeps an idle connection.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vm::http {

struct ClientOptions {
  // Total limit from the start of connecting until the reply body has been read; 0 = none.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time` is abandoned
  // (0 = off). Lets long transfers run while a stalled one still fails.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Replaces the system trust store when set (PEM text of the trusted roots): no other
  // file, folder or store of the system is consulted then.
  std::optional<std::string> ca_pem;
  // libcurl CURLOPT_CONNECT_TO entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"): the
  // request keeps its URL, Host header and TLS name but connects elsewhere. Tests only.
  std::vector<std::string> connect_to;
  // Sends the URL path as given, without removing "." and ".." segments (they can be part
  // of an object name that the server must see unchanged).
  bool path_as_is = false;
  // Follows redirects (at most 5). libcurl does not forward an Authorization header to
  // another host.
  bool follow_redirects = false;
  std::size_t max_response_bytes = 256u << 20;
  std::string user_agent = "Vaultmere";
  // How long an idle connection is kept for the next request.
  std::chrono::milliseconds idle_lifetime{std::chrono::seconds(30)};
};

}  // namespace vm::http
