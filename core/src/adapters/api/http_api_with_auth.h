#pragma once
// The connection to the Vaultmere service that every area client is a copy of: the base
// URL, and handles of the one HTTP client (30 s per request) and the one token store. Copies
// share the client and the tokens, so a sign-in or a refresh through any copy serves all.
//
// Plain requests (sign-up, e-mail verification) carry no token. Authorised requests refresh
// the access token when it expires within 60 s, carry "Bearer <token>", and after a 401
// refresh once and resend once; a 401 on a token older than the stored one is resent with
// the stored one first. Requests that need a refresh at the same moment share one (see
// TokenStore::renew). Tokens are never logged and never written to disk.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/api/api_client_error.h"
#include "adapters/http/http_client.h"
#include "adapters/http/reply_text.h"
#include "api_types/auth.h"
#include "api_types/json/json.h"
#include "domain/secret.h"

namespace vm {

// The reply of the endpoints that answer without content: only JSON null (or an empty
// body, read as null) is accepted.
struct NoContent {
  bool operator==(const NoContent&) const = default;
};

struct HttpApiOptions {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Whole seconds since the Unix epoch; tests move it.
  std::function<std::uint64_t()> now_seconds;
};

// The stored access/refresh pair: empty until a sign-in, replaced whole by sign-in and refresh,
// emptied by sign-out.
class TokenStore {
 public:
  std::optional<SecretString> access_token() const;
  std::optional<SecretString> refresh_token() const;
  void store(const api::Tokens& tokens);
  // A refresh's new pair, kept only while the pair it renewed (`used_refresh`) is still the
  // stored one: a refresh that finishes after a sign-out or another sign-in must not bring
  // the old session back. False when it was dropped.
  bool store_refreshed(const SecretString& used_refresh, const api::Tokens& tokens);
  // Forgets the pair (the old texts are wiped).
  void clear();
  bool empty() const;

  // Called (on the refreshing thread, with no lock held) when the service refuses to renew
  // the stored pair: the session is over once its access token expires. Until a new pair is
  // stored, early refreshes are not tried again and requests go with the access token.
  void on_renewal_refused(std::function<void()> refused);
  void refuse_renewal(const SecretString& used_refresh);
  bool renewal_refused() const;

  // The stored access token and its expiry when that is known and no later than `before`
  // and the service has not refused to renew the pair; none otherwise. The expiry is read
  // from the token once, when the pair is stored, not on every request.
  std::optional<std::pair<SecretString, std::uint64_t>> access_expiring_by(std::uint64_t before) const;
  // "Bearer <access token>" of the stored pair, written into `value` (made in one block, so
  // that no copy of the token is left unwiped); false without a pair.
  bool write_bearer(std::string& value) const;

  enum class Renewal {
    Refreshed,     // `refresh` ran, here or in the caller that was already running it
    AlreadyNewer,  // the stored access token was no longer `seen`: use the stored one
  };
  // Renews the pair whose access token is `seen`, one refresh at a time: the service rotates
  // refresh tokens, so a second refresh with the same token would be refused. A caller that
  // comes while a refresh runs waits for it and shares its outcome; when the stored pair is
  // already newer than `seen` (a refresh or a sign-in replaced it) nothing runs. No lock is
  // held while `refresh` runs.
  ApiResult<Renewal> renew(const SecretString& seen, const std::function<ApiResult<void>()>& refresh);

 private:
  struct Pair {
    SecretString access;
    SecretString refresh;
    std::optional<std::uint64_t> access_expiry;
  };
  static Pair pair_of(const api::Tokens& tokens);
  bool holds_access(const SecretString& seen) const;

  mutable std::shared_mutex mutex_;
  std::optional<Pair> pair_;
  std::function<void()> refused_;
  bool renewal_refused_ = false;  // of the stored pair

  std::mutex renewal_mutex_;
  std::condition_variable renewal_done_;
  bool renewing_ = false;
  std::uint64_t renewals_ = 0;  // finished refreshes, so that a waiter sees its own end
  std::optional<ApiClientError> last_failure_;
};

// The "exp" claim of a JWT access token (whole seconds since the epoch), read without
// verifying anything; none when the token is not a JWT or has no readable expiry.
std::optional<std::uint64_t> decode_jwt_exp(std::string_view token);

class HttpApiWithAuth {
 public:
  // `base_url` is an absolute URL (endpoint paths are resolved against it, so a base with a
  // path prefix ends in "/"). Cannot fail: without the time limit the client falls back to
  // the HTTP client's defaults.
  static HttpApiWithAuth create(std::string base_url, HttpApiOptions options = {});

  const std::string& base_url() const { return fixed_->base_url; }
  ApiResult<std::string> join_api_url(std::string_view path) const;

  // A request with a JSON body ("application/json") or none.
  template <json::Encodable R>
  static http::Request post_json(std::string url, const R& body) {
    return {.method = "POST", .url = std::move(url), .content_type = "application/json", .body = json::to_json(body)};
  }
  static http::Request get(std::string url) { return {.method = "GET", .url = std::move(url)}; }

  // Plain request: no token; the body is read as text; a non-2xx body must be the service's
  // error body.
  template <json::Encodable T>
  ApiResult<T> send(const http::Request& request) const;

  // Authorised request; see the header comment.
  template <json::Encodable T>
  ApiResult<T> send_authorized(const http::Request& request) const;
  ApiResult<void> send_authorized_no_content(const http::Request& request) const;

  // Sign-in's own road: the reply body read as bytes, its error body as for authorised calls.
  template <json::Encodable T>
  ApiResult<T> send_reading_bytes(const http::Request& request) const;

  std::optional<SecretString> get_access_token() const { return tokens_->access_token(); }
  void store_tokens(const api::Tokens& tokens) const { tokens_->store(tokens); }
  ApiResult<void> refresh_if_expiring() const;
  ApiResult<void> refresh_tokens() const;

  // A 2xx reply of an authorised request decoded into T (an empty body is read as null).
  template <json::Encodable T>
  static ApiResult<T> parse_response(const http::Response& reply);

  const std::shared_ptr<http::HttpClient>& client() const { return client_; }
  const std::shared_ptr<TokenStore>& tokens() const { return tokens_; }

 private:
  HttpApiWithAuth(std::string base_url, std::shared_ptr<http::HttpClient> client, std::shared_ptr<TokenStore> tokens,
                  HttpApiOptions options);

  // The raw exchange of an authorised request: the 2xx reply, or the error.
  ApiResult<http::Response> exchange_authorized(const http::Request& request) const;
  // One send of `request` with the stored token, which `bearer` keeps for a resend's renewal;
  // no reply is the transport kind, no stored pair not authenticated.
  struct Bearer;
  ApiResult<http::Response> send_with_token(const http::Request& request, Bearer& bearer) const;
  // Sends with the plain-request logging (span "send").
  ApiResult<http::Response> send_logged(const http::Request& request) const;
  static ApiClientError error_from_body(const http::Response& reply);
  static ApiClientError error_from_text(const http::Response& reply);
  static ApiClientError decode_failure(const json::Error& error);
  template <json::Encodable T>
  static ApiResult<T> decode_text(const http::Response& reply);

  // What copies share unchanged: every area client is a copy, and a backup copies the
  // service's clients for each file.
  struct Fixed {
    std::string base_url;
    // The base ends in "/" and resolves a plain relative path to itself followed by the
    // path, so such a path is joined without parsing both again (see join_api_url).
    bool joins_by_appending = false;
    HttpApiOptions options;
  };
  std::shared_ptr<const Fixed> fixed_;
  std::shared_ptr<http::HttpClient> client_;
  std::shared_ptr<TokenStore> tokens_;
};

template <>
struct json::Codec<NoContent> {
  static Result<NoContent> read(Reader& r);
  static void write(Writer& w, const NoContent&) { w.null_value(); }
};

// ---- templates

template <json::Encodable T>
ApiResult<T> HttpApiWithAuth::parse_response(const http::Response& reply) {
  if (reply.body.empty()) {
    auto v = json::from_json_bytes<T>(std::string_view("null"));
    if (!v)
      return std::unexpected(ApiClientError::invalid_url("Failed to parse empty response: " + v.error().to_string()));
    return std::move(*v);
  }
  auto v = json::from_json_bytes<T>(std::string_view(reply.body));
  if (!v) return std::unexpected(ApiClientError::invalid_url("Failed to parse response: " + v.error().to_string()));
  return std::move(*v);
}

template <json::Encodable T>
ApiResult<T> HttpApiWithAuth::decode_text(const http::Response& reply) {
  std::string text = reply_text(reply);
  if (reply.ok()) {
    auto v = json::from_json_text<T>(text);
    if (!v)
      return std::unexpected(
          ApiClientError::invalid_url("Failed to parse response: " + v.error().to_string() + ". Body: " + text));
    return std::move(*v);
  }
  return std::unexpected(error_from_text(reply));
}

template <json::Encodable T>
ApiResult<T> HttpApiWithAuth::send(const http::Request& request) const {
  auto reply = send_logged(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decode_text<T>(*reply);
}

template <json::Encodable T>
ApiResult<T> HttpApiWithAuth::send_authorized(const http::Request& request) const {
  auto reply = exchange_authorized(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return parse_response<T>(*reply);
}

template <json::Encodable T>
ApiResult<T> HttpApiWithAuth::send_reading_bytes(const http::Request& request) const {
  auto reply = client_->send(request);
  if (!reply) return std::unexpected(ApiClientError::transport(transport_cause(reply.error())));
  if (!reply->ok()) return std::unexpected(error_from_body(*reply));
  auto v = json::from_json_bytes<T>(std::string_view(reply->body));
  // The sign-in reply carries the token pair.
  wipe_string(reply->body);
  if (!v) return std::unexpected(decode_failure(v.error()));
  return std::move(*v);
}

}  // namespace vm
