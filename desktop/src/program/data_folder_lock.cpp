#include "program/data_folder_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "adapters/posix_file.h"
#include "log/log.h"
#include "program/setup.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDataFolderLockLog = "desktop_lib::program::data_folder_lock";
constexpr std::string_view kShowRequest = "show";
constexpr std::string_view kShownReply = "shown";
// A holder without a socket is starting (it binds just after it locks) or ending (an update
// starts the new program just before the old one exits): it is given this long to answer or
// to go.
constexpr auto kHolderWithoutSocketWait = 3s;
// How long the later start waits for the running program to show its window and say so.
constexpr auto kShowReplyWait = 5s;
// How long the running program waits for a request's line.
constexpr auto kRequestWait = 2s;

std::string os_error(std::string_view what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

StartRefusal lock_failed(std::string reason) {
  return {kStartFailedExitCode, "Failed to lock the data folder: " + std::move(reason)};
}

// The socket's address: its path, or, for a folder too deep for an address, the same file
// reached through the folder's descriptor.
std::optional<sockaddr_un> socket_address(const fs::path& data_dir, int folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (data_dir / kShowSocketName).string();
  if (path.size() >= sizeof address.sun_path)
    path = "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(kShowSocketName);
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

bool run_by_this_user(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

void set_timeouts(int socket, std::chrono::milliseconds wait) {
  timeval tv{.tv_sec = static_cast<time_t>(wait.count() / 1000),
             .tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One short line without its newline; nothing on a timeout, an early end or a longer line.
std::optional<std::string> receive_line(int socket) {
  std::string line;
  while (line.size() < 64) {
    char c = 0;
    ssize_t n = ::recv(socket, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

bool send_line(int socket, std::string_view text) {
  std::string line = std::string(text) + "\n";
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::send(socket, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Answer { Shown, Silent, NoSocket };

Answer ask_to_show(const sockaddr_un& address) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Answer::Silent;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Answer::NoSocket;
  // Whatever listens there under another user is not the program holding the folder.
  if (!run_by_this_user(s.get())) return Answer::Silent;
  set_timeouts(s.get(), kShowReplyWait);
  if (!send_line(s.get(), kShowRequest)) return Answer::Silent;
  auto reply = receive_line(s.get());
  return reply == kShownReply ? Answer::Shown : Answer::Silent;
}

}  // namespace

std::string already_running_message(const fs::path& data_dir, bool window_shown) {
  return "Vaultmere is already running with the data folder " + data_dir.string() + "." +
         (window_shown ? " Its window has been brought forward." : "");
}

struct DataFolderLock::State {
  UniqueFd folder;  // the data folder itself, whatever its path comes to mean
  UniqueFd lock;
  UniqueFd listener;
  UniqueFd wake_read, wake_write;
  std::function<void()> show;
  std::thread answering;

  ~State() {
    if (answering.joinable()) {
      char stop = 1;
      (void)::write(wake_write.get(), &stop, 1);
      answering.join();
    }
    // The socket goes while the lock is still held, so it never removes a successor's.
    if (listener) {
      listener.reset();
      (void)::unlinkat(folder.get(), std::string(kShowSocketName).c_str(), 0);
    }
  }

  void listen(const std::optional<sockaddr_un>& address) {
    const std::string name(kShowSocketName);
    // Whatever is at the socket's name is an earlier holder's leftover: the lock is ours.
    (void)::unlinkat(folder.get(), name.c_str(), 0);
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    bool bound = address && s && ::bind(s.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    if (bound && ::fchmodat(folder.get(), name.c_str(), 0600, 0) == 0 && ::listen(s.get(), 8) == 0) {
      listener = std::move(s);
      return;
    }
    log::warn(kDataFolderLockLog, "A later start on this data folder cannot bring this window forward",
              {{"error", address ? std::strerror(errno) : "the folder's path is too long for a socket"}});
    if (bound) (void)::unlinkat(folder.get(), name.c_str(), 0);
  }

  void answer() {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0 || (fds[0].revents & ~POLLIN) != 0) return;
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      if (!run_by_this_user(peer.get())) {
        log::warn(kDataFolderLockLog, "Ignored a request from another user on the data folder's socket");
        continue;
      }
      set_timeouts(peer.get(), kRequestWait);
      if (receive_line(peer.get()) != kShowRequest) continue;
      log::info(kDataFolderLockLog, "Another start on this data folder asked for the window");
      show();
      (void)send_line(peer.get(), kShownReply);
    }
  }
};

DataFolderLock::DataFolderLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
DataFolderLock::DataFolderLock(DataFolderLock&&) noexcept = default;
DataFolderLock& DataFolderLock::operator=(DataFolderLock&&) noexcept = default;
DataFolderLock::~DataFolderLock() = default;

std::expected<DataFolderLock, StartRefusal> DataFolderLock::claim(const fs::path& data_dir) {
  auto state = std::make_unique<State>();
  if (create_private_folders(data_dir)) return DataFolderLock(std::move(state));
  make_data_folder_private(data_dir);
  state->folder = UniqueFd(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!state->folder) return std::unexpected(lock_failed(os_error("cannot open", data_dir)));
  const fs::path lock_path = data_dir / kDataFolderLockName;
  state->lock = UniqueFd(::openat(state->folder.get(), std::string(kDataFolderLockName).c_str(),
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!state->lock) return std::unexpected(lock_failed(os_error("cannot open", lock_path)));

  const auto address = socket_address(data_dir, state->folder.get());
  const auto deadline = std::chrono::steady_clock::now() + kHolderWithoutSocketWait;
  while (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(lock_failed(os_error("cannot lock", lock_path)));
    Answer answer = address ? ask_to_show(*address) : Answer::Silent;
    if (answer != Answer::NoSocket || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(
          StartRefusal{kAlreadyRunningExitCode, already_running_message(data_dir, answer == Answer::Shown)});
    std::this_thread::sleep_for(50ms);
  }
  // The holder's process id, for a person who looks.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(state->lock.get(), 0) == 0)
    (void)write_all(state->lock.get(), reinterpret_cast<const std::uint8_t*>(pid.data()), pid.size());
  state->listen(address);
  return DataFolderLock(std::move(state));
}

void DataFolderLock::answer_show_requests(std::function<void()> show) {
  State& s = *state_;
  if (!s.listener || s.answering.joinable()) return;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return;
  s.wake_read = UniqueFd(wake[0]);
  s.wake_write = UniqueFd(wake[1]);
  s.show = std::move(show);
  s.answering = std::thread([&s] { s.answer(); });
}

void refuse_start(const StartRefusal& refusal, AppLifecycle& lifecycle,
                  const std::function<void(const std::string&)>& tell) {
  std::fprintf(stderr, "%s\n", refusal.message.c_str());
  std::fflush(stderr);
  log::warn(kDataFolderLockLog, "Start refused",
            {{"reason", refusal.message}, {"exit_code", std::to_string(refusal.exit_code)}});
  if (tell) tell(refusal.message);
  lifecycle.exit(refusal.exit_code);
}

}  // namespace vm::desktop
