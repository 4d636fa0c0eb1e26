// Random bytes as what an SFTP server sends back: the session reads its replies from a
// channel that serves the input and swallows every request. The first byte picks the
// operation to start with; the others follow while the session is usable. Every reply,
// however hostile, ends an operation with a value or a failure, never a hang or a crash,
// and a file read is never longer than the server's data.
#include <libssh/libssh.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "adapters/storage/sftp/sftp_session.h"
#include "ports/storage.h"

struct ssh_channel_struct {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
};

// The channel's side of libssh, over the input.
extern "C" {
int ssh_channel_write(ssh_channel channel, const void*, uint32_t len) {
  (void)channel;
  return static_cast<int>(len);
}
int ssh_channel_read_timeout(ssh_channel channel, void* dest, uint32_t count, int, int) {
  std::size_t n = std::min<std::size_t>(count, channel->size - channel->pos);
  std::memcpy(dest, channel->data + channel->pos, n);
  channel->pos += n;
  return static_cast<int>(n);
}
int ssh_channel_is_eof(ssh_channel channel) { return channel->pos == channel->size; }
int ssh_channel_is_open(ssh_channel) { return 1; }
ssh_session ssh_channel_get_session(ssh_channel) { return nullptr; }
const char* ssh_get_error(void*) { return ""; }
}

namespace {

using namespace vm::sftp;

constexpr int kOperations = 7;

void run(SftpSession& s, int operation, std::size_t served) {
  switch (operation) {
    case 0:
      (void)s.realpath(".");
      break;
    case 1:
      (void)s.stat("objects/ab");
      (void)s.lstat("objects/ab/cd");
      break;
    case 2:
      (void)s.list_dir("objects");
      break;
    case 3: {
      auto file = s.read_file("objects/ab/cd", vm::kMaxGetBytes);
      if (file && file->size() > served) __builtin_trap();
      break;
    }
    case 4: {
      auto file = s.open("objects/ab/new", kSftpWrite | kSftpCreate | kSftpTruncate);
      if (!file) break;
      const std::uint8_t bytes[100] = {};
      if (s.write_all(*file, bytes) && s.fsync(*file))
        (void)s.close(*file);
      else
        s.release(*file);
      break;
    }
    case 5:
      (void)s.mkdir("objects/ef");
      break;
    case 6:
      if (s.has_extension("posix-rename@openssh.com"))
        (void)s.posix_rename("a", "b");
      else
        (void)s.rename("a", "b");
      (void)s.remove("b");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ssh_channel_struct channel{data + 1, size - 1, 0};
  auto session = SftpSession::start(&channel, std::chrono::seconds(5));
  if (!session) return 0;
  session->set_request_timeout(std::chrono::seconds(5));
  for (int i = 0; i < kOperations && session->usable() && channel.pos < channel.size; ++i)
    run(*session, (data[0] + i) % kOperations, size);
  return 0;
}
