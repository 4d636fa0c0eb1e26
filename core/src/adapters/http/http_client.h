#pragma once
// One HTTP(S) client over libcurl for every outside service: the Vaultmere service, S3,
// Google Drive, Microsoft Graph and the OAuth endpoints. Requests block the calling thread;
// a client may be used from any number of threads at once and keeps idle connections for
// reuse.
//
// TLS verification is always on. Plain http is refused for any host but the loopback
// interface, so that credentials and tokens never travel in clear. URLs are read and encoded
// in url.h, a status put into words in status_text.h.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/http/client_options.h"
#include "domain/secret.h"

namespace vm::http {

class ConnectionPool;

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
  // The body's type, sent as the first header when set: text that outlives the request (a
  // literal), so that a request of a fixed type builds no header of its own.
  std::string_view content_type;
  std::string body;  // sent for POST, PUT and PATCH (also when empty)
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
  std::string effective_url;  // after redirects, when the client follows them; else empty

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

class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, TransportError> create(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A reply with any status is a Response; only a failure to get one is a TransportError.
  // `more_headers` go after the request's own (a caller's token, say, without a copy of the
  // whole request to carry it).
  std::expected<Response, TransportError> send(const Request& request, std::span<const Header> more_headers = {}) const;

  const ClientOptions& options() const { return options_; }
  // TCP connections this client has opened so far (each request reuses an idle one when it
  // can).
  std::uint64_t connections_opened() const;

 private:
  explicit HttpClient(ClientOptions options);
  ClientOptions options_;
  std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace vm::http
