#pragma once
// Small pieces the provider doubles share around their replies. Private to the doubles'
// sources: it brings nlohmann-json, which only the test support library links.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "doubles/common/http_forms.h"

namespace vm::test {

using Json = nlohmann::ordered_json;

// A provider's time stamp: "2026-01-02T03:04:05.123Z", UTC to the millisecond.
inline std::string rfc3339_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms - static_cast<long long>(seconds) * 1000));
  return std::string(text) + millis;
}

inline void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// The OAuth 2.0 error body of RFC 6749, section 5.2.
inline void reply_oauth_error(httplib::Response& res, int status, const std::string& error,
                              const std::string& description) {
  reply_json(res, status, Json{{"error", error}, {"error_description", description}});
}

// The query of a request as sent, or the first name outside `allowed`, or a repeated one.
struct QueryCheck {
  std::optional<FormPairs> pairs;  // none: a malformed escape
  std::optional<std::string> unknown;
  std::optional<std::string> repeated;
};
inline QueryCheck check_query(const httplib::Request& req, const std::set<std::string>& allowed) {
  QueryCheck out;
  out.pairs = parse_form(raw_query(req.target));
  if (!out.pairs) return out;
  for (const auto& [name, value] : *out.pairs)
    if (!allowed.contains(name) && !out.unknown) out.unknown = name;
  out.repeated = repeated_name(*out.pairs);
  return out;
}

// The form body of a token request: only application/x-www-form-urlencoded, no field twice.
inline std::optional<FormPairs> token_form(const httplib::Request& req, std::string& problem) {
  if (media_type(req.get_header_value("Content-Type")) != "application/x-www-form-urlencoded") {
    problem = "the body must be application/x-www-form-urlencoded";
    return std::nullopt;
  }
  auto pairs = parse_form(req.body);
  if (!pairs) {
    problem = "malformed form body";
    return std::nullopt;
  }
  if (auto twice = repeated_name(*pairs)) {
    problem = "repeated field " + *twice;
    return std::nullopt;
  }
  return pairs;
}

// A redirect to `redirect_uri` with these query pairs appended (values encoded).
inline void redirect_with(httplib::Response& res, const std::string& redirect_uri, const FormPairs& pairs) {
  std::string location = redirect_uri;
  char sep = location.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : pairs) {
    location += sep + name + "=" + percent_encode_component(value);
    sep = '&';
  }
  res.status = 302;
  res.set_header("Location", location);
  res.set_content("", "text/html");
}

// The authorise step's refusal sent back to the client (RFC 6749, section 4.1.2.1).
inline void redirect_error(httplib::Response& res, const std::string& redirect_uri, const std::string& error,
                           const std::string& description, const std::optional<std::string>& state) {
  FormPairs back{{"error", error}, {"error_description", description}};
  if (state) back.emplace_back("state", *state);
  redirect_with(res, redirect_uri, back);
}

// A redirect URI a desktop client may use: http, host localhost or 127.0.0.1, a real port.
inline bool loopback_redirect_uri(const std::string& uri) {
  auto url = parse_http_url(uri);
  return url && url->scheme == "http" && (url->host == "localhost" || url->host == "127.0.0.1") && url->port &&
         *url->port > 0;
}

inline void reply_page(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content("<html><body><h1>" + text + "</h1></body></html>", "text/html; charset=utf-8");
}

}  // namespace vm::test
