/*
 * Plays the user's browser in a sign-in: it fetches the consent page at the given address, takes
 * the redirect from the answer and delivers it to a plain-http loopback listener over a raw
 * socket. Each opened address is visited on a thread of its own, which fills a private Visit and
 * stores it under the mutex when it ends; wait() sleeps until the latest visit is stored. Options
 * decide whether the visit goes well, is denied, stays silent or misbehaves. Copies of a
 * FakeBrowser share one State, and destroying the last copy joins the threads.
 */
#include "doubles/common/fake_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "adapters/http/http_client.h"
#include "doubles/common/http_forms.h"

namespace vm::test {
namespace {

// Owns one descriptor and cannot be copied, so it is closed once. A failed socket() is kept as a
// negative descriptor and reported by connect().
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  std::expected<void, std::string> connect(const std::string& ip, int port, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return std::unexpected("socket() failed");
    // The time-out is split into seconds and microseconds: 1500 ms becomes 1 s and 500,000 µs.
    // Zero would mean no time-out at all.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton reads numeric addresses only, so the caller has to turn "localhost" into one
    // first.
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return std::unexpected("bad address " + ip);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return std::unexpected("cannot connect to " + ip + ":" + std::to_string(port));
    return {};
  }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
      // error here instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes or the receive time-out passes; false on a time-out.
  bool read_to_end(std::string& out) {
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      // A reset connection ends here as well as a time-out. Bytes received before it stay in
      // `out`.
      if (n < 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// Changes the first character of the "state" value in a raw URL query.
std::optional<std::string> alter_state(std::string url) {
  for (std::size_t at = url.find("state="); at != std::string::npos; at = url.find("state=", at + 1)) {
    // Only a whole parameter name counts: in "?xstate=1&state=Cd" the first match follows an "x"
    // and is passed over, and the second is changed to "Ad".
    if (at == 0 || (url[at - 1] != '?' && url[at - 1] != '&')) continue;
    std::size_t value = at + 6;
    if (value >= url.size() || url[value] == '&') return std::nullopt;
    // The new character differs from the old one whatever that was. An empty value has none to
    // change and gives no result above.
    url[value] = url[value] == 'A' ? 'B' : 'A';
    return url;
  }
  return std::nullopt;
}

}  // namespace

// `visits` and `done` grow together and share an index. `urls` can be longer, since it also keeps
// addresses that were refused with open_error.
struct FakeBrowser::State {
  Options options;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> urls;
  std::vector<Visit> visits;
  std::vector<bool> done;
  std::vector<std::thread> threads;

  explicit State(Options o) : options(std::move(o)) {}
  // The threads use this object through a plain pointer, so they must end before its members go.
  ~State() {
    for (auto& t : threads) t.join();
  }

  void run(std::size_t index, std::string url) {
    Visit v;
    v.url = url;
    // Runs without the lock, so that a slow visit holds up neither wait()'s time limit nor another
    // opening. The result is stored by index because the vector may have moved its elements
    // meanwhile.
    visit(v);
    std::lock_guard lock(mutex);
    visits[index] = std::move(v);
    done[index] = true;
    changed.notify_all();
  }

  // Fills `v` step by step and stops at the first failure, so a Visit with an error still shows
  // how far it came.
  void visit(Visit& v) {
    auto client = http::HttpClient::create({.total_timeout = options.reply_timeout});
    if (!client) {
      v.error = "no HTTP client: " + client.error().message;
      return;
    }
    auto consent = (*client)->send({.method = "GET", .url = v.url});
    if (!consent) {
      v.error = "the consent page did not answer: " + consent.error().message;
      return;
    }
    v.consent_status = consent->status;
    if (auto location = consent->header("location")) v.consent_location = std::string(*location);
    // The consent page was reached but the listener hears nothing; this is no error.
    if (options.choice == Choice::Silence) return;
    if (v.consent_status != 302 || v.consent_location.empty()) {
      v.error = "the consent page answered " + std::to_string(v.consent_status) + " without a redirect";
      return;
    }

    std::string callback = v.consent_location;
    // The denial is built from the redirect_uri and state of the opened address, not from the
    // consent page's redirect, though that page must have redirected for the visit to get here.
    if (options.choice == Choice::Deny) {
      auto query = parse_form(raw_query(v.url));
      auto redirect = query ? form_value(*query, "redirect_uri") : std::nullopt;
      if (!redirect) {
        v.error = "no redirect_uri in the address";
        return;
      }
      callback = *redirect + (redirect->find('?') == std::string::npos ? "?" : "&") +
                 "error=" + percent_encode_component(options.deny_error) +
                 "&error_description=" + percent_encode_component("The user denied the request.");
      if (auto state = form_value(*query, "state")) callback += "&state=" + percent_encode_component(*state);
    } else if (options.choice == Choice::WrongState) {
      auto altered = alter_state(callback);
      if (!altered) {
        v.error = "no state in the redirect to alter";
        return;
      }
      callback = *altered;
    }

    auto target = parse_http_url(callback);
    bool loopback = target && (target->host == "localhost" || target->host.starts_with("127."));
    if (!target || target->scheme != "http" || !loopback) {
      v.error = "the redirect does not lead to a plain-http loopback address: " + callback;
      return;
    }
    std::string ip = target->host == "localhost" ? "127.0.0.1" : target->host;
    int port = target->port.value_or(80);

    // Connects without sending a byte, holds on for stray_hold and closes at the end of this
    // block, before the real request.
    if (options.choice == Choice::StrayConnection) {
      Socket stray;
      if (auto c = stray.connect(ip, port, options.reply_timeout); !c) {
        v.error = c.error();
        return;
      }
      v.stray_sent = true;
      std::this_thread::sleep_for(options.stray_hold);
    }

    std::vector<std::unique_ptr<Socket>> idle;  // held open until the real request is answered
    if (options.choice == Choice::Hostile) {
      for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<Socket>());
        if (auto c = idle.back()->connect(ip, port, options.reply_timeout); !c) {
          v.error = c.error();
          return;
        }
      }
      auto forged = alter_state(callback);
      auto forged_target = forged ? parse_http_url(*forged) : std::nullopt;
      // The replies are stored in this order: the unrelated path, then the callback with a wrong
      // state. Each is read to its end before the next request, while the 40 idle connections stay
      // open.
      for (std::string path : {std::string("/favicon.ico"), forged_target ? forged_target->path_and_query : ""}) {
        Socket other;
        std::string reply;
        if (!other.connect(ip, port, options.reply_timeout) || !other.send_all("GET " + path + " HTTP/1.1\r\n\r\n") ||
            !other.read_to_end(reply)) {
          v.error = "the listener did not answer " + path;
          return;
        }
        v.hostile_replies.push_back(std::move(reply));
      }
    }

    Socket sock;
    if (auto c = sock.connect(ip, port, options.reply_timeout); !c) {
      v.error = c.error();
      return;
    }
    v.callback_target = target->path_and_query;
    std::string request = "GET " + v.callback_target + " HTTP/1.1\r\nHost: " + target->host + ":" +
                          std::to_string(port) +
                          "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) FakeBrowser\r\n"
                          "Accept: text/html,application/xhtml+xml\r\nConnection: keep-alive\r\n\r\n";
    if (!sock.send_all(request)) {
      v.error = "the loopback listener closed before the request was sent";
      return;
    }
    // The request asks for keep-alive, yet the read ends well only when the listener closes, so it
    // has to close regardless.
    if (!sock.read_to_end(v.loopback_reply)) v.error = "the loopback listener did not close its reply in time";
  }
};

FakeBrowser::FakeBrowser() : FakeBrowser(Options{}) {}
FakeBrowser::FakeBrowser(Options options) : state_(std::make_shared<State>(std::move(options))) {}

std::expected<void, std::string> FakeBrowser::operator()(std::string_view url) const {
  std::lock_guard lock(state_->mutex);
  state_->urls.emplace_back(url);
  // The address is already recorded, but no visit begins, so wait() does not count it.
  if (state_->options.open_error) return std::unexpected(*state_->options.open_error);
  std::size_t index = state_->visits.size();
  state_->visits.emplace_back();
  state_->done.push_back(false);
  State* s = state_.get();
  // The address is copied because the caller's view may not outlive this call. The thread gets a
  // plain pointer: a shared one could make it the last owner, and State's destructor would then
  // try to join the thread it runs on.
  state_->threads.emplace_back([s, index, u = std::string(url)] { s->run(index, u); });
  return {};
}

FakeBrowser::Visit FakeBrowser::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  if (state_->visits.empty()) return Visit{.error = "no address was opened"};
  // Fixed before the wait, so an address opened meanwhile does not change which visit is returned.
  std::size_t index = state_->visits.size() - 1;
  if (!state_->changed.wait_for(lock, limit, [&] { return state_->done[index]; }))
    return Visit{.url = state_->urls.back(), .error = "the visit did not end in time"};
  return state_->visits[index];
}

std::vector<std::string> FakeBrowser::urls_opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->urls;
}

}  // namespace vm::test
