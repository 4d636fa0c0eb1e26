#include "adapters/http/connection_pool.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <vector>

namespace vm::http {
namespace {

// Each idle handle keeps its connection; as many as the requests a client has had in
// flight at once, up to a backup's most files in flight (each with one service call at a
// time), so that none reconnects: a handle dropped for lack of room means a new connection
// (and TLS handshake) for the next request beyond it, and a burst of them can overrun the
// server's queue of connections not yet accepted. A handle holds three descriptors (its
// socket and libcurl's wake-up pair), so the ones a burst of requests left behind are
// dropped once unused for the client's idle lifetime.
constexpr std::size_t kIdleHandles = 256;

// OpenSSL keeps the plaintext of records in its buffers after sending or reading them.
CURLcode cleanse_plaintext(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_options(static_cast<SSL_CTX*>(ssl_ctx), SSL_OP_CLEANSE_PLAINTEXT);
  return CURLE_OK;
}

}  // namespace

// A handle's transfers run on a multi handle of its own, which keeps the handle's
// connection between requests as curl_easy_perform's would, driven by its sockets as
// libcurl names them (see perform).
struct ConnectionPool::Driver {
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

ConnectionPool::ConnectionPool(const ClientOptions& options)
    : options_(options), idle_lifetime_(options.idle_lifetime) {
  for (const auto& entry : options.connect_to) connect_to_ = curl_slist_append(connect_to_, entry.c_str());
}

ConnectionPool::~ConnectionPool() {
  for (const Idle& i : idle_) drop(i.handle);
  curl_slist_free_all(connect_to_);
}

ConnectionPool::Driver* ConnectionPool::driver_of(CURL* h) {
  char* d = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIVATE, &d);
  return reinterpret_cast<Driver*>(d);
}

void ConnectionPool::drop(CURL* h) {
  Driver* d = driver_of(h);
  curl_easy_cleanup(h);
  // The multi handle's end may still tell the driver of sockets it closes.
  if (d) curl_multi_cleanup(d->multi);
  delete d;
}

// A handle is not reset and given all the client's settings again for each request: only
// what a request sets itself is set again, and undone once it is over (clear_request).
CURL* ConnectionPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      CURL* h = idle_.back().handle;
      idle_.pop_back();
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

void ConnectionPool::configure(CURL* h) const {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // A request and its reply are each written at once; nothing is gained by waiting to
  // fill a segment.
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  // Not brotli or zstd: their decoders keep the decoded text in buffers of their own, which
  // libcurl's allocation functions do not reach, so a reply's tokens would outlive it.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  // HTTP/1.1 only: libnghttp2 allocates its frame buffers itself, past libcurl's allocation
  // functions (which wipe), and a request body passes through them.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, cleanse_plaintext);
  if (options_.total_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  if (options_.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (options_.low_speed_bytes > 0 && options_.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
  }
  if (options_.ca_pem) {
    curl_blob blob{const_cast<char*>(options_.ca_pem->data()), options_.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (connect_to_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_);
  if (options_.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (options_.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
}

// Undoes all that a request set, so that an idle handle points at none of its buffers and
// holds none of its secrets (libcurl's copies of the key pair are wiped as they are freed),
// and the next request starts from the client's settings alone: a plain GET with no body,
// no headers of its own and no credentials.
void ConnectionPool::clear_request(CURL* h) {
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

void ConnectionPool::give_back(CURL* h) {
  clear_request(h);
  std::vector<CURL*> stale;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    idle_.push_back({h, now});
    while (idle_.size() > kIdleHandles || now - idle_.front().since > idle_lifetime_) {
      stale.push_back(idle_.front().handle);
      idle_.pop_front();
    }
  }
  for (CURL* s : stale) drop(s);
}

// One transfer of `h` on its own multi handle, woken by its sockets and its timer. A socket
// found ready is handed to libcurl as such, so that it reads without looking first:
// curl_easy_perform, or curl_multi_perform with curl_multi_wait, polls each socket once more
// before every read, a poll more for every request, which a backup of small files makes
// six times a file.
CURLcode ConnectionPool::perform(CURL* h) {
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
  long connects = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
    connections_opened_.fetch_add(static_cast<std::uint64_t>(connects), std::memory_order_relaxed);
  return code;
}

}  // namespace vm::http
