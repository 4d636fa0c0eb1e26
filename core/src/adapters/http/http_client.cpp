#include "adapters/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "adapters/http/ascii_case.h"
#include "adapters/http/connection_pool.h"
#include "adapters/http/url.h"
#include "adapters/http/wiping_allocator.h"

namespace vm::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A request's reply as libcurl hands it over, and the body it uploads.
struct Transfer {
  Response response;
  std::size_t limit = 0;
  bool body_expected = true;  // not for HEAD, whose Content-Length is another reply's
  bool too_large = false;
  long status = 0;          // of the reply whose header lines are being read
  long reply_status = 0;    // of the final reply, once its headers are complete
  std::string_view upload;  // what is left to send of an upload's body
};

// The reply's Content-Length: nothing when it is absent or not a plain number, the largest
// value when it is beyond any size (with compression it is the encoded length: the decoded
// body is checked as it arrives).
std::optional<std::uint64_t> declared_length(const Response& reply) {
  auto declared = reply.header("content-length");
  if (!declared) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != declared->data() + declared->size()) return std::nullopt;
  return length;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->response.body.size() + len > t->limit) {
    t->too_large = true;
    return 0;
  }
  // Grown by hand so that the block left behind is wiped: a reply may hold tokens or keys.
  std::string& body = t->response.body;
  if (body.size() + len > body.capacity()) {
    std::string grown;
    grown.reserve(std::max(body.size() + len, body.capacity() * 2));
    grown.append(body);
    wipe_string(body);
    body.swap(grown);
  }
  body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or an interim 100): keep only the final one's headers.
    t->response.headers.clear();
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->reply_status = t->status;
    if (t->status >= 200 && t->body_expected) {
      if (auto declared = declared_length(t->response)) {
        if (*declared > t->limit) {
          t->too_large = true;
          return 0;
        }
        // Room for the body made once instead of growing it 16 KiB at a time.
        t->response.body.reserve(static_cast<std::size_t>(*declared));
      }
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response.headers.push_back(
        {lower_ascii(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return line.size();
}

size_t on_upload(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t) return CURL_READFUNC_ABORT;  // no upload of this request's own
  std::size_t len = std::min(size * n, t->upload.size());
  std::memcpy(buffer, t->upload.data(), len);
  t->upload.remove_prefix(len);
  return len;
}

TransportErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransportErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return TransportErrorKind::Tls;
    case CURLE_SEND_ERROR:
      return TransportErrorKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransportErrorKind::Receive;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportErrorKind::InvalidRequest;
    default:
      return TransportErrorKind::Other;
  }
}

TransportError invalid_request(std::string message) {
  return TransportError{TransportErrorKind::InvalidRequest, std::move(message)};
}

TransportError no_handle() { return TransportError{TransportErrorKind::Other, "failed to initialise libcurl"}; }

// The part of a URL that decides where it goes, its scheme and authority up to the first
// "/" after them ("https://host:443/"), when the rest is printable ASCII (which cannot make
// the whole fail to parse where the same start with another path parsed); else empty, and
// for an authority with user information, which is not kept.
std::string_view destination_of(std::string_view url) {
  auto authority = url.find("://");
  if (authority == std::string_view::npos) return {};
  auto path = url.find('/', authority + 3);
  if (path == std::string_view::npos || url.substr(0, path).find('@') != std::string_view::npos) return {};
  for (char c : url.substr(path))
    if (c <= ' ' || c > '~') return {};
  return url.substr(0, path + 1);
}

// The destination this thread checked last and let through: a backup's every request goes
// to one service, and parsing each URL whole cost a dozen allocations a request. Plain
// bytes, so that a thread still running at exit leaves nothing behind.
struct CheckedDestination {
  char text[128];
  std::size_t size = 0;
  bool loopback = false;
};
thread_local CheckedDestination last_checked;

// Whether the request may go where its URL points: http or https, and plain http only to a
// loopback host. True when that host is loopback.
std::expected<bool, TransportError> check_destination(std::string_view url) {
  const std::string_view destination = destination_of(url);
  CheckedDestination& last = last_checked;
  if (!destination.empty() && destination == std::string_view(last.text, last.size)) return last.loopback;
  auto parts = parse_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    return std::unexpected(invalid_request("invalid URL"));
  const bool loopback = is_loopback_host(parts->host);
  if (parts->scheme == "http" && !loopback)
    return std::unexpected(invalid_request("refusing plain http to a host other than loopback"));
  if (!destination.empty() && destination.size() <= sizeof last.text) {
    std::memcpy(last.text, destination.data(), destination.size());
    last.size = destination.size();
    last.loopback = loopback;
  }
  return loopback;
}

constexpr std::size_t kExpectThreshold = 1u << 20;

// The header lines a request sends, as libcurl's list. Headers may hold tokens: the list's
// copies are wiped before it is freed, once the handle no longer points at it.
class HeaderLines {
 public:
  HeaderLines(const Request& req, std::span<const Header> more) {
    // libcurl 7.88 signs a removal header ("Name:") as an empty header that it never sends,
    // so a signed request carries none.
    if (!req.aws_sigv4) {
      // libcurl would otherwise wait for "100 Continue" before sending a body above 1 MiB
      // (and asks for it for no smaller one).
      if (req.body.size() > kExpectThreshold) list_ = curl_slist_append(list_, "Expect:");
      // libcurl would label every POST body as a form; a body is labelled only by the caller.
      auto is_type = [](const Header& hd) { return equals_ascii_ci(hd.name, "content-type"); };
      if (req.content_type.empty() && std::none_of(req.headers.begin(), req.headers.end(), is_type) &&
          std::none_of(more.begin(), more.end(), is_type))
        list_ = curl_slist_append(list_, "Content-Type:");
    }
    if (!req.content_type.empty()) add("Content-Type", req.content_type);
    for (const auto& hd : req.headers) add(hd.name, hd.value);
    for (const auto& hd : more) add(hd.name, hd.value);
  }
  ~HeaderLines() {
    for (curl_slist* s = list_; s; s = s->next) secure_wipe(s->data, std::char_traits<char>::length(s->data));
    curl_slist_free_all(list_);
  }
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  curl_slist* list() const { return list_; }

 private:
  void add(std::string_view name, std::string_view value) {
    // Joined in one block, on the stack when it fits (a token's header does), and wiped: a
    // value may be a token.
    const std::string_view separator = value.empty() ? ";" : ": ";
    const std::size_t size = name.size() + separator.size() + value.size();
    char small[1024];
    std::string large;
    char* line = small;
    if (size >= sizeof small) {
      large.resize(size);
      line = large.data();
    }
    char* end = std::copy(name.begin(), name.end(), line);
    end = std::copy(separator.begin(), separator.end(), end);
    end = std::copy(value.begin(), value.end(), end);
    *end = '\0';
    list_ = curl_slist_append(list_, line);
    secure_wipe(line, size);
    wipe_string(large);
  }

  curl_slist* list_ = nullptr;
};

// Points the handle at the request's URL and header lines, and at `transfer` for the reply.
void set_destination(CURL* h, const Request& req, bool loopback, const HeaderLines& headers, Transfer& transfer,
                     char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Redirects never downgrade to plain http, except between loopback test peers.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, loopback ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
}

// The request's method and its body; false for a method the client does not send.
bool set_method(CURL* h, const Request& req, Transfer& transfer) {
  const std::string& m = req.method;
  if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m == "PUT" && req.aws_sigv4) {
    // A signed PUT body goes as an upload, which gets no Content-Type from libcurl.
    transfer.upload = req.body;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // libcurl asks an upload of any size for "100 Continue" (a header that cannot be taken
    // out of a signed request), which costs a round trip before the body goes: a small body
    // follows its headers at once, as libcurl does for a POST below 1 MiB.
    if (req.body.size() < (1u << 20)) curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    return false;
  }
  return true;
}

// The key pair an AWS-signed request is signed with. libcurl copies option strings; the
// temporaries are wiped at once.
void set_signature(CURL* h, const Request& req) {
  if (!req.aws_sigv4) return;
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, req.aws_sigv4->c_str());
  if (req.aws_access_key) {
    std::string v(req.aws_access_key->view());
    curl_easy_setopt(h, CURLOPT_USERNAME, v.c_str());
    wipe_string(v);
  }
  if (req.aws_secret_key) {
    std::string v(req.aws_secret_key->view());
    curl_easy_setopt(h, CURLOPT_PASSWORD, v.c_str());
    wipe_string(v);
  }
}

TransportError transfer_failure(CURLcode code, const Transfer& transfer, const char* errbuf) {
  TransportError err{transfer.too_large ? TransportErrorKind::TooLarge : classify(code), curl_easy_strerror(code),
                     static_cast<int>(code), transfer.reply_status};
  if (transfer.too_large)
    err.message = "response body exceeds the limit of " + std::to_string(transfer.limit) + " bytes";
  else if (errbuf[0])
    err.message += std::string(": ") + errbuf;
  return err;
}

// The final reply's status and, after redirects, where it came from.
Response finished_reply(CURL* h, Transfer& transfer, bool follows_redirects) {
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  char* effective = nullptr;
  if (follows_redirects && curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    transfer.response.effective_url = effective;
  return std::move(transfer.response);
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equals_ascii_ci(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Header bearer_authorization(std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  Header header{"Authorization", {}};
  header.value.reserve(kScheme.size() + token.size());
  header.value.append(kScheme).append(token);
  return header;
}

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<ConnectionPool>(options_)) {}
HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::connections_opened() const { return pool_->connections_opened(); }

std::expected<std::shared_ptr<HttpClient>, TransportError> HttpClient::create(ClientOptions options) {
  global_init();
  CURL* probe = curl_easy_init();
  if (!probe) return std::unexpected(no_handle());
  curl_easy_cleanup(probe);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

std::expected<Response, TransportError> HttpClient::send(const Request& req, std::span<const Header> more) const {
  auto loopback = check_destination(req.url);
  if (!loopback) return std::unexpected(std::move(loopback.error()));

  CURL* h = pool_->take();
  if (!h) return std::unexpected(no_handle());

  Transfer transfer;
  // Room for a reply's usual few headers at once.
  transfer.response.headers.reserve(8);
  transfer.limit = req.max_response_bytes.value_or(options_.max_response_bytes);
  transfer.body_expected = req.method != "HEAD";
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURLcode code = CURLE_OK;
  {
    HeaderLines headers(req, more);
    set_destination(h, req, *loopback, headers, transfer, errbuf);
    if (!set_method(h, req, transfer)) {
      pool_->give_back(h);
      return std::unexpected(invalid_request("unsupported method " + req.method));
    }
    set_signature(h, req);
    code = pool_->perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  }

  if (code != CURLE_OK) {
    TransportError failure = transfer_failure(code, transfer, errbuf);
    // A failed handle may hold a broken connection; do not reuse it.
    ConnectionPool::drop(h);
    return std::unexpected(std::move(failure));
  }
  Response reply = finished_reply(h, transfer, options_.follow_redirects);
  pool_->give_back(h);
  return reply;
}

}  // namespace vm::http
