/*
 * Carries the calls to the service and keeps the token pair they share. An authorised call goes
 * through refresh_if_expiring, then send_with_token, and after a 401 through TokenStore::renew,
 * which runs refresh_tokens in one thread while others wait for it. The store has two locks:
 * mutex_ guards the pair, renewal_mutex_ the state of a running refresh. renew takes mutex_ (in
 * holds_access) while it holds renewal_mutex_, so nothing may take them in the opposite order.
 */
#include "adapters/api/http_api_with_auth.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "adapters/http/status_text.h"
#include "adapters/http/url.h"
#include "api_types/base64.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kHttpApiWithAuthLog = "vaultmere_core::adapters::api::http_api_with_auth";
// The limit is inclusive: at time 1000 a token that expires at 1060 is refreshed early, one that
// expires at 1061 is not.
constexpr std::uint64_t kEarlyRefreshSeconds = 60;

std::uint64_t system_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count; cast unchecked, it would wrap to a huge time
  // at which every token looks expired.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Bearer::token cuts this many characters off the header value to get the token back, so whatever
// writes the header must use the same constant.
constexpr std::string_view kBearerScheme = "Bearer ";

}  // namespace

// ---- token store

std::optional<SecretString> TokenStore::access_token() const {
  std::shared_lock lock(mutex_);
  if (!pair_) return std::nullopt;
  // A copy, because another thread may replace or clear the pair as soon as the lock is released.
  return pair_->access.clone();
}

std::optional<SecretString> TokenStore::refresh_token() const {
  std::shared_lock lock(mutex_);
  if (!pair_) return std::nullopt;
  return pair_->refresh.clone();
}

// An unreadable expiry leaves access_expiry empty: such a pair is stored all the same, but is
// never refreshed early, only after a 401.
TokenStore::Pair TokenStore::pair_of(const api::Tokens& tokens) {
  return {SecretString(tokens.access_token.view()), SecretString(tokens.refresh_token.view()),
          decode_jwt_exp(tokens.access_token.view())};
}

void TokenStore::store(const api::Tokens& tokens) {
  // The token is decoded before the lock is taken, so readers wait only for the move.
  Pair fresh = pair_of(tokens);
  std::unique_lock lock(mutex_);
  pair_ = std::move(fresh);
  // A refusal belongs to the pair it was given for; left set, it would stop early refreshes of the
  // new one.
  renewal_refused_ = false;
}

bool TokenStore::store_refreshed(const SecretString& used_refresh, const api::Tokens& tokens) {
  Pair fresh = pair_of(tokens);
  std::unique_lock lock(mutex_);
  // Check and replacement happen under one exclusive lock, so no sign-out can slip in between
  // them.
  if (!pair_ || pair_->refresh.view() != used_refresh.view()) return false;
  pair_ = std::move(fresh);
  renewal_refused_ = false;
  return true;
}

void TokenStore::on_renewal_refused(std::function<void()> refused) {
  std::unique_lock lock(mutex_);
  refused_ = std::move(refused);
}

void TokenStore::refuse_renewal(const SecretString& used_refresh) {
  std::function<void()> refused;
  {
    std::unique_lock lock(mutex_);
    // A refusal that arrives after the pair was replaced says nothing about the new pair and is
    // dropped.
    if (!pair_ || pair_->refresh.view() != used_refresh.view()) return;
    renewal_refused_ = true;
    // Copied under the lock and called after its release, so the callback may use the store, even
    // clear() it. When the refresh runs inside renew, the callback must not call renew on this
    // thread: it would wait for its own end.
    refused = refused_;
  }
  if (refused) refused();
}

bool TokenStore::renewal_refused() const {
  std::shared_lock lock(mutex_);
  return pair_ && renewal_refused_;
}

std::optional<std::pair<SecretString, std::uint64_t>> TokenStore::access_expiring_by(std::uint64_t before) const {
  std::shared_lock lock(mutex_);
  if (!pair_ || !pair_->access_expiry || *pair_->access_expiry > before || renewal_refused_) return std::nullopt;
  return std::pair(pair_->access.clone(), *pair_->access_expiry);
}

bool TokenStore::write_bearer(std::string& value) const {
  std::shared_lock lock(mutex_);
  if (!pair_) return false;
  value.reserve(kBearerScheme.size() + pair_->access.view().size());
  // Appends to whatever `value` already holds, so the caller passes it empty.
  value.append(kBearerScheme).append(pair_->access.view());
  return true;
}

// The refusal callback stays registered, so it also serves the next session.
void TokenStore::clear() {
  std::unique_lock lock(mutex_);
  pair_.reset();
  renewal_refused_ = false;
}

bool TokenStore::empty() const {
  std::shared_lock lock(mutex_);
  return !pair_;
}

// Also false without a pair: after a sign-out renew therefore answers AlreadyNewer, and the send
// that follows fails as not authenticated.
bool TokenStore::holds_access(const SecretString& seen) const {
  std::shared_lock lock(mutex_);
  return pair_ && pair_->access.view() == seen.view();
}

ApiResult<TokenStore::Renewal> TokenStore::renew(const SecretString& seen,
                                                 const std::function<ApiResult<void>()>& refresh) {
  std::unique_lock lock(renewal_mutex_);
  if (renewing_) {
    // Waiting on the count rather than on renewing_ ties the caller to this one refresh: if 4 have
    // finished, it leaves at 5, even when another refresh has already started before it wakes.
    std::uint64_t under_way = renewals_;
    renewal_done_.wait(lock, [&] { return renewals_ != under_way; });
    // Still the same pair: the refresh failed, and this caller fails with it rather than
    // sending the same refresh token again.
    if (holds_access(seen) && last_failure_) return std::unexpected(*last_failure_);
    return Renewal::Refreshed;
  }
  // Checked under the same lock that sets renewing_, so a refresh that ended just before is
  // noticed and its old token is not sent again.
  if (!holds_access(seen)) return Renewal::AlreadyNewer;
  renewing_ = true;
  lock.unlock();

  // Waiters are released however the refresh ends.
  struct Finish {
    TokenStore& store;
    std::unique_lock<std::mutex>& lock;
    std::optional<ApiClientError> failure;
    // Runs on return and on an exception alike; otherwise renewing_ would stay set and later
    // callers would wait for good. It locks again because the lock was released above, and as
    // `finish` is declared after `lock` it is destroyed first, leaving the unlocking to `lock`.
    ~Finish() {
      lock.lock();
      store.renewing_ = false;
      ++store.renewals_;
      store.last_failure_ = std::move(failure);
      store.renewal_done_.notify_all();
    }
  } finish{*this, lock, std::nullopt};
  auto outcome = refresh();
  if (!outcome) {
    // A copy for the waiters; the original goes to this caller.
    finish.failure = outcome.error();
    return std::unexpected(std::move(outcome.error()));
  }
  return Renewal::Refreshed;
}

std::optional<std::uint64_t> decode_jwt_exp(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  // Takes the part between the first two dots: "a.b.c" gives "b". Without a second dot find
  // returns npos and the whole rest is taken, so "a.b" gives "b" too.
  std::string_view claims = rest.substr(0, rest.find('.'));
  // Strict URL-safe Base64 without fill characters.
  if (claims.find('=') != std::string_view::npos) return std::nullopt;
  auto bytes = base64url_decode(claims);
  if (!bytes) return std::nullopt;
  auto value = json::from_json_bytes<json::Value>(std::span<const std::uint8_t>(*bytes));
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* exp = value->find("exp");
  // Only a plain non-negative integer: a fraction, an exponent form, a negative or too large
  // number, or a string is no expiry.
  if (!exp || !exp->is_number() || exp->as_number().kind != json::Number::Kind::PosInt) return std::nullopt;
  return exp->as_number().u;
}

// ---- connection

HttpApiWithAuth::HttpApiWithAuth(std::string base_url, std::shared_ptr<http::HttpClient> client,
                                 std::shared_ptr<TokenStore> tokens, HttpApiOptions options)
    : client_(std::move(client)), tokens_(std::move(tokens)) {
  // Filled in here while still private, then shared as const: copies read it from several threads
  // without a lock, so it must not change afterwards.
  auto fixed = std::make_shared<Fixed>(Fixed{.base_url = std::move(base_url), .options = std::move(options)});
  if (!fixed->options.now_seconds) fixed->options.now_seconds = system_now;
  const std::string& base = fixed->base_url;
  // A slash inside a query or fragment also ends the text, but a relative path resolved against
  // such a base would replace that part, not follow it.
  if (base.ends_with('/') && base.find_first_of("?#") == std::string::npos) {
    auto probe = http::resolve_url(base, "probe");
    fixed->joins_by_appending = probe && *probe == base + "probe";
  }
  fixed_ = std::move(fixed);
}

HttpApiWithAuth HttpApiWithAuth::create(std::string base_url, HttpApiOptions options) {
  auto client = http::HttpClient::create({.total_timeout = options.request_timeout});
  if (!client) client = http::HttpClient::create({});
  // Each create makes its own token store; only copies of the result share a sign-in.
  return HttpApiWithAuth(std::move(base_url), client.value(), std::make_shared<TokenStore>(), std::move(options));
}

namespace {

// A relative path that reference resolution appends to a base ending in "/" unchanged: its
// segments are neither empty nor "." or "..", its characters need no escaping, and it has no
// scheme, query or fragment.
bool appends_as_is(std::string_view path) {
  // A leading slash would replace the base's own path, and a trailing one leaves an empty last
  // segment.
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    // min turns "no further slash" into the end of the path. For "auth/refresh" (12 characters)
    // the segments are 0 to 4 and 5 to 12; start then becomes 13 and the loop ends.
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char ch : segment) {
      // isalnum is undefined for negative values, which a plain char can have.
      auto c = static_cast<unsigned char>(ch);
      if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != '~') return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

// Every service call joins its path to the base: parsing both URLs for it took a fortieth of
// a small file's processor time in a backup.
ApiResult<std::string> HttpApiWithAuth::join_api_url(std::string_view path) const {
  const std::string& base = fixed_->base_url;
  if (fixed_->joins_by_appending && appends_as_is(path)) {
    std::string url;
    url.reserve(base.size() + path.size());
    url.append(base).append(path);
    return url;
  }
  auto url = http::resolve_url(base, path);
  if (!url) return std::unexpected(ApiClientError::invalid_url(url.error()));
  return std::move(*url);
}

ApiClientError HttpApiWithAuth::decode_failure(const json::Error& error) {
  return ApiClientError::transport(decode_cause(error));
}

// A body that is not the service's error JSON comes back as the transport kind, without the HTTP
// status; error_from_text puts status and body into its message instead.
ApiClientError HttpApiWithAuth::error_from_body(const http::Response& reply) {
  auto err = json::from_json_bytes<api::ApiError>(std::string_view(reply.body));
  if (!err) return decode_failure(err.error());
  return ApiClientError::api(std::move(*err));
}

ApiClientError HttpApiWithAuth::error_from_text(const http::Response& reply) {
  std::string text = reply_text(reply);
  auto err = json::from_json_text<api::ApiError>(text);
  if (!err)
    return ApiClientError::invalid_url("Failed to parse error response: " + err.error().to_string() +
                                       ". Status: " + http::status_text(reply.status) + ". Body: " + text);
  return ApiClientError::api(std::move(*err));
}

ApiResult<http::Response> HttpApiWithAuth::send_logged(const http::Request& request) const {
  log::Span span("send");
  log::debug(kHttpApiWithAuthLog, "Sending request...");
  auto reply = client_->send(request);
  if (!reply) {
    log::error(kHttpApiWithAuthLog, "Request failed: " + reply.error().message);
    return std::unexpected(ApiClientError::transport(transport_cause(reply.error())));
  }
  log::debug(kHttpApiWithAuthLog, "Received response with status: " + http::status_text(reply->status));
  return std::move(*reply);
}

// Sends at once, whatever else is running; callers that may overlap go through TokenStore::renew.
ApiResult<void> HttpApiWithAuth::refresh_tokens() const {
  auto refresh = tokens_->refresh_token();
  if (!refresh) return std::unexpected(ApiClientError::not_authenticated());
  auto url = join_api_url("auth/refresh");
  if (!url) return std::unexpected(std::move(url.error()));
  api::RefreshTokenRequest body{SecretText(refresh->view())};
  http::Request request = post_json(std::move(*url), body);
  auto reply = client_->send(request);
  // The body holds the refresh token in plain text, so it is wiped before any of the exits below.
  wipe_string(request.body);
  if (!reply) return std::unexpected(ApiClientError::transport(transport_cause(reply.error())));
  if (!reply->ok()) {
    auto refused = error_from_body(*reply);
    // Only a 401 counts as a refusal. After another status or a transport failure the pair stays
    // open to a further try.
    if (reply->status == 401) tokens_->refuse_renewal(*refresh);
    return std::unexpected(std::move(refused));
  }
  auto tokens = json::from_json_bytes<api::Tokens>(std::string_view(reply->body));
  wipe_string(reply->body);
  if (!tokens) return std::unexpected(decode_failure(tokens.error()));
  // The session this refresh renewed has ended meanwhile (signed out, or another sign-in).
  if (!tokens_->store_refreshed(*refresh, *tokens)) return std::unexpected(ApiClientError::not_authenticated());
  return {};
}

ApiResult<void> HttpApiWithAuth::refresh_if_expiring() const {
  std::uint64_t now = fixed_->options.now_seconds();
  // Once the service has refused to renew the pair, asking again gets nothing, and the token
  // works until it expires (what ends the session needs it): none is expiring then.
  auto expiring = tokens_->access_expiring_by(now + kEarlyRefreshSeconds);
  if (!expiring) return {};
  auto& [access, exp] = *expiring;
  // Used for the log only. An expiry already past gives 0, where the unsigned difference would
  // wrap.
  std::uint64_t expires_in = exp > now ? exp - now : 0;
  auto renewed = tokens_->renew(access, [&] {
    log::debug(kHttpApiWithAuthLog, "Proactively refreshing token before it expires",
               {{"expires_in", std::to_string(expires_in)}});
    return refresh_tokens();
  });
  // A failed early refresh fails the request, even if the token still had some seconds left.
  if (!renewed) return std::unexpected(std::move(renewed.error()));
  return {};
}

// The Authorization header of one send, wiped when it goes.
struct HttpApiWithAuth::Bearer {
  http::Header header{"Authorization", {}};
  Bearer() = default;
  Bearer(const Bearer&) = delete;
  Bearer& operator=(const Bearer&) = delete;
  ~Bearer() { wipe_string(header.value); }
  // The token it carried, for a renewal after a 401.
  SecretString token() const { return SecretString(std::string_view(header.value).substr(kBearerScheme.size())); }
};

ApiResult<http::Response> HttpApiWithAuth::send_with_token(const http::Request& request, Bearer& bearer) const {
  wipe_string(bearer.header.value);
  // Reads the stored pair anew on each send, which is how a resend picks up a renewed token.
  if (!tokens_->write_bearer(bearer.header.value)) return std::unexpected(ApiClientError::not_authenticated());
  auto reply = client_->send(request, std::span<const http::Header>(&bearer.header, 1));
  if (!reply) return std::unexpected(ApiClientError::transport(transport_cause(reply.error())));
  return std::move(*reply);
}

ApiResult<http::Response> HttpApiWithAuth::exchange_authorized(const http::Request& request) const {
  if (auto r = refresh_if_expiring(); !r) return std::unexpected(std::move(r.error()));
  Bearer bearer;
  auto reply = send_with_token(request, bearer);
  if (!reply) return reply;
  // After a 401: one refresh and one resend. When another request has stored a newer pair
  // meanwhile, the resend with it comes first and needs no refresh; only a 401 on that one
  // still refreshes (so at most three sends).
  bool refreshed = false;
  // Longest course: token A gets a 401 while B is stored, so B is sent without a refresh; B gets a
  // 401, is refreshed to C, and C is sent. A 401 on C ends the loop and becomes the error below.
  for (int resends = 0; reply->status == 401 && !refreshed && resends < 2; ++resends) {
    log::debug(kHttpApiWithAuthLog, "Got 401, attempting token refresh");
    auto renewal = tokens_->renew(bearer.token(), [this] { return refresh_tokens(); });
    // The caller then sees why the refresh failed, not the 401 of its own request.
    if (!renewal) return std::unexpected(std::move(renewal.error()));
    refreshed = *renewal == TokenStore::Renewal::Refreshed;
    reply = send_with_token(request, bearer);
    if (!reply) return reply;
  }
  if (!reply->ok()) return std::unexpected(error_from_body(*reply));
  return reply;
}

ApiResult<void> HttpApiWithAuth::send_authorized_no_content(const http::Request& request) const {
  auto reply = send_authorized<NoContent>(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

json::Result<NoContent> json::Codec<NoContent>::read(Reader& r) {
  int c = r.skip_ws();
  if (c == 'n') {
    // The "n" is consumed first, so only "ull" is left to match.
    r.eat();
    if (auto s = r.parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
    return NoContent{};
  }
  // parse_response turns an empty body into "null" beforehand, so there this is reached by a body
  // of white space alone.
  if (c < 0) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
  return std::unexpected(r.peek_invalid_type("unit"));
}

}  // namespace vm
