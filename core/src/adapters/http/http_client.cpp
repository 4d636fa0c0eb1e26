#include "adapters/http/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace vm::http {
namespace {

// libcurl's own blocks (its send buffer with a request's body, header lists, the pieces of
// a URL) are wiped before they go back: a sign-in body holds the account password, and a
// freed block keeps what it held until the allocator hands it out again. Each block carries
// its size in front of it; the header keeps malloc's alignment.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* wiping_malloc(std::size_t n) {
  auto* block = static_cast<unsigned char*>(std::malloc(kBlockHeader + n));
  if (!block) return nullptr;
  std::memcpy(block, &n, sizeof n);
  return block + kBlockHeader;
}

std::size_t block_size(void* p) {
  std::size_t n = 0;
  std::memcpy(&n, static_cast<unsigned char*>(p) - kBlockHeader, sizeof n);
  return n;
}

void wiping_free(void* p) {
  if (!p) return;
  secure_wipe(p, block_size(p));
  std::free(static_cast<unsigned char*>(p) - kBlockHeader);
}

// Always a new block: growing in place would leave nothing to wipe, but moving would leave
// the old one unwiped.
void* wiping_realloc(void* p, std::size_t n) {
  if (!p) return wiping_malloc(n);
  if (n == 0) {
    wiping_free(p);
    return nullptr;
  }
  void* moved = wiping_malloc(n);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(n, block_size(p)));
  wiping_free(p);
  return moved;
}

void* wiping_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* p = wiping_malloc(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

char* wiping_strdup(const char* text) {
  std::size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(wiping_malloc(n));
  if (p) std::memcpy(p, text, n);
  return p;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc, wiping_strdup, wiping_calloc);
  });
}

// OpenSSL keeps the plaintext of records in its buffers after sending or reading them.
CURLcode cleanse_plaintext(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_options(static_cast<SSL_CTX*>(ssl_ctx), SSL_OP_CLEANSE_PLAINTEXT);
  return CURLE_OK;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

struct Transfer {
  Response response;
  std::size_t limit = 0;
  bool body_expected = true;  // not for HEAD, whose Content-Length is another reply's
  bool too_large = false;
  long status = 0;        // of the reply whose header lines are being read
  long reply_status = 0;  // of the final reply, once its headers are complete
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
    t->response.headers.push_back({lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1))});
  return line.size();
}

size_t on_upload(char* buffer, size_t size, size_t n, void* user) {
  auto* rest = static_cast<std::string_view*>(user);
  if (!rest) return CURL_READFUNC_ABORT;  // no upload of this request's own
  std::size_t len = std::min(size * n, rest->size());
  std::memcpy(buffer, rest->data(), len);
  rest->remove_prefix(len);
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

struct SchemeAndHost {
  std::string scheme;
  std::string host;
};

std::optional<SchemeAndHost> parse_url(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::string copy(url);
  std::optional<SchemeAndHost> out;
  if (curl_url_set(h, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK)
      out = SchemeAndHost{lower(scheme), lower(host)};
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(h);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots == 3;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& h : headers)
    if (h.name == wanted) return std::string_view(h.value);
  return std::nullopt;
}

bool is_loopback_url(std::string_view url) {
  auto parts = parse_url(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && is_loopback_host(parts->host);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string status_text(long status) {
  std::string s = std::to_string(status);
  auto phrase = reason_phrase(status);
  if (!phrase.empty()) s += " " + std::string(phrase);
  return s;
}

namespace {

std::expected<std::string, std::string> url_from_handle(CURLU* h, CURLUcode set_code) {
  if (set_code != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(set_code)));
  char* out = nullptr;
  CURLUcode c = curl_url_get(h, CURLUPART_URL, &out, 0);
  if (c != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(c)));
  std::string url = out;
  curl_free(out);
  return url;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

}  // namespace

std::expected<std::string, std::string> parse_absolute_url(std::string_view url) {
  UrlHandle u;
  if (!u.h) return std::unexpected(std::string("out of memory"));
  std::string copy(url);
  auto r = url_from_handle(u.h, curl_url_set(u.h, CURLUPART_URL, copy.c_str(), 0));
  if (!r) return r;
  char* scheme = nullptr;
  if (curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::unexpected(std::string("no scheme"));
  std::string sc = lower(scheme);
  curl_free(scheme);
  if (sc != "http" && sc != "https") return std::unexpected("unsupported scheme " + sc);
  return r;
}

std::expected<UrlParts, std::string> parse_url_parts(std::string_view url) {
  UrlHandle u;
  if (!u.h) return std::unexpected(std::string("out of memory"));
  std::string copy(url);
  if (CURLUcode c = curl_url_set(u.h, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME); c != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(c)));
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.h, which, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string text = out;
    curl_free(out);
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  if (!scheme || !host || host->empty()) return std::unexpected(std::string("no scheme or host"));
  UrlParts out{lower(*scheme), lower(*host), std::nullopt, part(CURLUPART_PATH, 0).value_or("/")};
  if (auto port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) out.port = static_cast<std::uint16_t>(std::stoul(*port));
  if (out.path.empty()) out.path = "/";
  return out;
}

std::expected<std::string, std::string> url_origin(std::string_view url) {
  auto parts = parse_url_parts(url);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->scheme != "http" && parts->scheme != "https")
    return std::unexpected("unsupported scheme " + parts->scheme);
  std::string origin = parts->scheme + "://" + parts->host;
  if (parts->port) origin += ":" + std::to_string(*parts->port);
  return origin;
}

std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle u;
  if (!u.h) return std::unexpected(std::string("out of memory"));
  std::string b(base), ref(reference);
  if (CURLUcode c = curl_url_set(u.h, CURLUPART_URL, b.c_str(), 0); c != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(c)));
  // Setting a relative reference on a handle that holds a URL resolves it against that URL.
  return url_from_handle(u.h, curl_url_set(u.h, CURLUPART_URL, ref.c_str(), 0));
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto enc = [](std::string_view s) {
    std::string e = percent_encode(s);
    std::string out;
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (e.compare(i, 3, "%20") == 0) {
        out.push_back('+');
        i += 2;
      } else {
        out.push_back(e[i]);
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body.push_back('&');
    body += enc(k) + "=" + enc(v);
  }
  return body;
}

struct HttpClient::Pool {
  // Each idle handle keeps its connection; as many as the requests a client has had in
  // flight at once, up to a backup's most files in flight (each with one service call at a
  // time), so that none reconnects: a handle dropped for lack of room means a new connection
  // (and TLS handshake) for the next request beyond it, and a burst of them can overrun the
  // server's queue of connections not yet accepted.
  static constexpr std::size_t kIdleHandles = 256;
  // A handle holds three descriptors (its socket and libcurl's wake-up pair), so the ones a
  // burst of requests left behind are dropped once unused for the client's idle lifetime.
  explicit Pool(const ClientOptions& o) : options(o), idle_lifetime(o.idle_lifetime) {
    for (const auto& entry : options.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());
  }
  const ClientOptions& options;
  const std::chrono::milliseconds idle_lifetime;
  curl_slist* connect_to = nullptr;  // read by every handle's requests, so it lives as long
  struct Idle {
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mutex;
  std::deque<Idle> idle;  // the most recently used last
  std::atomic<std::uint64_t> connections_opened{0};
  ~Pool() {
    for (const Idle& i : idle) drop(i.handle);
    curl_slist_free_all(connect_to);
  }
  // A handle's transfers run on a multi handle of its own, which keeps the handle's
  // connection between requests as curl_easy_perform's would, driven by its sockets as
  // libcurl names them (see perform).
  struct Driver {
    CURLM* multi = nullptr;
    struct Watch {
      curl_socket_t fd;
      int what;  // CURL_POLL_IN, _OUT or _INOUT
    };
    std::vector<Watch> watched;
    std::vector<pollfd> polled;  // `watched` as the last wait polled it, kept for its room
    std::optional<std::chrono::steady_clock::time_point> timer;

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
      auto& w = static_cast<Driver*>(self)->watched;
      auto it = std::find_if(w.begin(), w.end(), [&](const Watch& x) { return x.fd == fd; });
      if (what == CURL_POLL_REMOVE) {
        if (it != w.end()) w.erase(it);
      } else if (it != w.end()) {
        it->what = what;
      } else {
        w.push_back({fd, what});
      }
      return 0;
    }
    static int on_timer(CURLM*, long timeout_ms, void* self) {
      auto& timer = static_cast<Driver*>(self)->timer;
      if (timeout_ms < 0)
        timer.reset();
      else
        timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      return 0;
    }
  };
  static Driver* driver_of(CURL* h) {
    char* d = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIVATE, &d);
    return reinterpret_cast<Driver*>(d);
  }
  static void drop(CURL* h) {
    Driver* d = driver_of(h);
    curl_easy_cleanup(h);
    // The multi handle's end may still tell the driver of sockets it closes.
    if (d) curl_multi_cleanup(d->multi);
    delete d;
  }
  // A handle comes with the client's settings and keeps them between requests instead of
  // being reset and given them all again for each request. Only what a request sets itself
  // is set again, and undone once it is over (clear_request).
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back().handle;
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    auto* d = new (std::nothrow) Driver();
    if (d) d->multi = curl_multi_init();
    if (!d || !d->multi) {
      delete d;
      curl_easy_cleanup(h);
      return nullptr;
    }
    curl_multi_setopt(d->multi, CURLMOPT_SOCKETFUNCTION, Driver::on_socket);
    curl_multi_setopt(d->multi, CURLMOPT_SOCKETDATA, d);
    curl_multi_setopt(d->multi, CURLMOPT_TIMERFUNCTION, Driver::on_timer);
    curl_multi_setopt(d->multi, CURLMOPT_TIMERDATA, d);
    curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(d));
    configure(h);
    return h;
  }
  void configure(CURL* h) const {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
    // A request and its reply are each written at once; nothing is gained by waiting to
    // fill a segment.
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    // Not brotli or zstd: their decoders keep the decoded text in buffers of their own, which
    // libcurl's allocation functions do not reach, so a reply's tokens would outlive it.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    // HTTP/1.1 only: libnghttp2 allocates its frame buffers itself, past the wiping functions
    // above, and a request body passes through them.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, cleanse_plaintext);
    if (options.total_timeout.count() > 0)
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    if (options.connect_timeout.count() > 0)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    }
    if (options.ca_pem) {
      curl_blob blob{const_cast<char*>(options.ca_pem->data()), options.ca_pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
    if (options.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    if (options.follow_redirects) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
      curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }
  }
  // Undoes all that a request set, so that an idle handle points at none of its buffers and
  // holds none of its secrets (libcurl's copies of the key pair are wiped as they are freed),
  // and the next request starts from the client's settings alone: a plain GET with no body,
  // no headers of its own and no credentials.
  static void clear_request(CURL* h) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);  // libcurl's own
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);  // last: the ones above may change the method
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, nullptr);
    curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  }
  void give_back(CURL* h) {
    clear_request(h);
    std::vector<CURL*> stale;
    {
      std::lock_guard lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      idle.push_back({h, now});
      while (idle.size() > kIdleHandles || now - idle.front().since > idle_lifetime) {
        stale.push_back(idle.front().handle);
        idle.pop_front();
      }
    }
    for (CURL* s : stale) drop(s);
  }
  // One transfer of `h` on its own multi handle, woken by its sockets and its timer. A socket
  // found ready is handed to libcurl as such, so that it reads without looking first:
  // curl_easy_perform, or curl_multi_perform with curl_multi_wait, polls each socket once more
  // before every read, a poll more for every request, which a backup of small files makes
  // six times a file.
  static CURLcode perform(CURL* h) {
    Driver& d = *driver_of(h);
    CURLM* m = d.multi;
    if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
    int running = 1;
    CURLMcode mc = curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
    std::vector<pollfd>& fds = d.polled;
    while (mc == CURLM_OK && running > 0) {
      fds.clear();
      for (const auto& w : d.watched) {
        short events = 0;
        if (w.what & CURL_POLL_IN) events |= POLLIN;
        if (w.what & CURL_POLL_OUT) events |= POLLOUT;
        fds.push_back({w.fd, events, 0});
      }
      // Without a timer libcurl waits on its sockets alone; a second is the longest any wait
      // lasts, as curl_multi_wait's would here.
      auto wait = std::chrono::milliseconds(1000);
      if (d.timer) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*d.timer - std::chrono::steady_clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      int ready = wait.count() == 0 && fds.empty()
                      ? 0
                      : ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(wait.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        mc = CURLM_INTERNAL_ERROR;
        break;
      }
      if (ready == 0) {
        // An expired timer is gone once handled (libcurl sets the next one); one still to
        // come stays, as libcurl names a timer only when it changes.
        if (d.timer && *d.timer <= std::chrono::steady_clock::now()) d.timer.reset();
        mc = curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
        continue;
      }
      // The sockets as they were polled: handling one may change what is watched.
      for (const pollfd& p : fds) {
        if (p.revents == 0 || mc != CURLM_OK) continue;
        int bits = 0;
        if (p.revents & (POLLIN | POLLHUP)) bits |= CURL_CSELECT_IN;
        if (p.revents & POLLOUT) bits |= CURL_CSELECT_OUT;
        if (p.revents & (POLLERR | POLLNVAL)) bits |= CURL_CSELECT_ERR;
        mc = curl_multi_socket_action(m, p.fd, bits, &running);
      }
    }
    CURLcode code = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    if (mc == CURLM_OK) {
      code = CURLE_GOT_NOTHING;
      int left = 0;
      CURLMsg* msg = nullptr;
      while ((msg = curl_multi_info_read(m, &left)))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    }
    curl_multi_remove_handle(m, h);
    return code;
  }
};

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>(options_)) {}
HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::connections_opened() const {
  return pool_->connections_opened.load(std::memory_order_relaxed);
}

Header bearer_authorization(std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  Header header{"Authorization", {}};
  header.value.reserve(kScheme.size() + token.size());
  header.value.append(kScheme).append(token);
  return header;
}

std::expected<std::shared_ptr<HttpClient>, TransportError> HttpClient::create(ClientOptions options) {
  global_init();
  CURL* probe = curl_easy_init();
  if (!probe) return std::unexpected(TransportError{TransportErrorKind::Other, "failed to initialise libcurl"});
  curl_easy_cleanup(probe);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

std::expected<Response, TransportError> HttpClient::send(const Request& req) const {
  auto parts = parse_url(req.url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    return std::unexpected(TransportError{TransportErrorKind::InvalidRequest, "invalid URL"});
  if (parts->scheme == "http" && !is_loopback_host(parts->host))
    return std::unexpected(
        TransportError{TransportErrorKind::InvalidRequest, "refusing plain http to a host other than loopback"});

  CURL* h = pool_->take();
  if (!h) return std::unexpected(TransportError{TransportErrorKind::Other, "failed to initialise libcurl"});

  Transfer transfer;
  transfer.limit = req.max_response_bytes.value_or(options_.max_response_bytes);
  transfer.body_expected = req.method != "HEAD";
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // libcurl 7.88 signs a removal header ("Name:") as an empty header that it never sends,
  // so a signed request carries none; its PUT body goes as an upload, which gets no
  // Content-Type from libcurl.
  const bool signed_request = req.aws_sigv4.has_value();
  if (!signed_request) {
    // libcurl would otherwise wait for "100 Continue" before sending larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    // libcurl would label every POST body as a form; a body is labelled only by the caller.
    bool has_content_type = std::any_of(req.headers.begin(), req.headers.end(),
                                        [](const Header& hd) { return lower(hd.name) == "content-type"; });
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  }
  for (const auto& hd : req.headers) {
    // Made in one block: a value may be a token, and joined temporaries are freed unwiped.
    std::string line;
    line.reserve(hd.name.size() + 2 + hd.value.size());
    line.append(hd.name).append(hd.value.empty() ? ";" : ": ").append(hd.value);
    headers = curl_slist_append(headers, line.c_str());
    wipe_string(line);
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Redirects never downgrade to plain http, except between loopback test peers.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, is_loopback_host(parts->host) ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  const std::string& m = req.method;
  std::string_view upload = req.body;
  if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m == "PUT" && signed_request) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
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
    curl_slist_free_all(headers);
    pool_->give_back(h);
    return std::unexpected(TransportError{TransportErrorKind::InvalidRequest, "unsupported method " + m});
  }

  if (req.aws_sigv4) {
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, req.aws_sigv4->c_str());
    // libcurl copies option strings; the temporaries are wiped at once.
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

  CURLcode code = Pool::perform(h);
  long connects = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
    pool_->connections_opened.fetch_add(static_cast<std::uint64_t>(connects), std::memory_order_relaxed);
  // Headers may hold tokens: wipe the list's copies before freeing it.
  for (curl_slist* s = headers; s; s = s->next) secure_wipe(s->data, std::char_traits<char>::length(s->data));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (code != CURLE_OK) {
    TransportError err{transfer.too_large ? TransportErrorKind::TooLarge : classify(code), curl_easy_strerror(code),
                       static_cast<int>(code), transfer.reply_status};
    if (transfer.too_large)
      err.message = "response body exceeds the limit of " + std::to_string(transfer.limit) + " bytes";
    else if (errbuf[0])
      err.message += std::string(": ") + errbuf;
    // A failed handle may hold a broken connection; do not reuse it.
    Pool::drop(h);
    return std::unexpected(std::move(err));
  }

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    transfer.response.effective_url = effective;
  pool_->give_back(h);
  return std::move(transfer.response);
}

}  // namespace vm::http
