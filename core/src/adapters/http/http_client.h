#pragma once
// One HTTP(S) client over libcurl for every outside service: the Vaultmere service, S3,
// Google Drive, Microsoft Graph and the OAuth endpoints. Requests block the calling thread;
// a client may be used from any number of threads at once and keeps idle connections for
// reuse.
//
// TLS verification is always on. Plain http is refused for any host but the loopback
// interface, so that credentials and tokens never travel in clear.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/secret.h"

namespace vm::http {

struct Header {
  std::string name;
  std::string value;
};

// The header "Authorization: Bearer <token>", its value made in one block: a temporary copy
// of the token, or a block outgrown while joining, would be freed unwiped.
Header bearer_authorization(std::string_view token);

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE
  std::string url;
  std::vector<Header> headers;  // sent as given; never logged
  std::string body;             // sent for POST, PUT and PATCH (also when empty)
  // AWS Signature V4 (libcurl's "aws:amz:{region}:{service}"), with the key pair to sign with.
  std::optional<std::string> aws_sigv4;
  std::optional<SecretString> aws_access_key;
  std::optional<SecretString> aws_secret_key;
  // The most this request's reply body may hold, in place of the client's limit: a larger
  // declared length is refused before the body is read, a longer body while it is read.
  std::optional<std::size_t> max_response_bytes;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // names lower-cased, in arrival order (of the final reply)
  std::string body;
  std::string effective_url;  // after redirects, when followed

  // The first header of that (case-insensitive) name.
  std::optional<std::string_view> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

enum class TransportErrorKind {
  InvalidRequest,  // bad URL, refused plain http, unsupported method
  Connect,         // DNS, refused, unreachable
  Timeout,         // total time limit or stalled transfer
  Tls,             // handshake or certificate
  Send,
  Receive,   // connection dropped, body cut short
  TooLarge,  // reply body (declared or read) above the limit
  Other,
};

struct TransportError {
  TransportErrorKind kind;
  std::string message;  // libcurl's description plus detail; never holds secrets
  int curl_code = 0;
  // Status of the final reply when its headers had arrived before the failure (the body
  // broke off, say); 0 when no reply had begun.
  long reply_status = 0;
  bool is_timeout() const { return kind == TransportErrorKind::Timeout; }
  bool is_connect() const { return kind == TransportErrorKind::Connect; }
};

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

class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, TransportError> create(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A reply with any status is a Response; only a failure to get one is a TransportError.
  std::expected<Response, TransportError> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }
  // TCP connections this client has opened so far (each request reuses an idle one when it
  // can).
  std::uint64_t connections_opened() const;

 private:
  explicit HttpClient(ClientOptions options);
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// True for http and https URLs whose host is "localhost", 127.0.0.0/8 or [::1].
bool is_loopback_url(std::string_view url);

// The standard reason phrase of a status code ("Bad Gateway"); empty for codes without one.
std::string_view reason_phrase(long status);
// The status in its standard text form: "502 Bad Gateway" (the code alone when it has no phrase).
std::string status_text(long status);

// Parses an absolute http(s) URL; the parser's message when it does not parse.
std::expected<std::string, std::string> parse_absolute_url(std::string_view url);
// An absolute URL of any scheme taken apart: scheme and host lower-cased, the port only when
// it is not the scheme's default, the path "/" when empty; query, fragment and user
// information left out. The parser's message when it does not parse (or has no host).
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};
std::expected<UrlParts, std::string> parse_url_parts(std::string_view url);
// The origin of an absolute http(s) URL: "scheme://host" with ":port" unless the port is the
// scheme's default; scheme and host lower-cased. The parser's message when it does not parse.
std::expected<std::string, std::string> url_origin(std::string_view url);
// Resolves `reference` against the absolute URL `base` by RFC 3986 reference resolution
// ("auth/signup" against "https://h/api/" gives "https://h/api/auth/signup"); the parser's
// message on failure.
std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference);

// RFC 3986 percent-encoding of everything but unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded body from ordered pairs (spaces as "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vm::http
