#pragma once
// An SFTP version 3 client over one SSH channel of libssh. The adaptor builds its own
// instead of using libssh's sftp module because it needs what that module does not give:
// a time limit on every request, OpenSSH's posix-rename and limits extensions, pipelined
// reads and writes, and failures rendered with the texts the storage errors are built from.
//
// Requests are strictly one caller's: a session is used by one thread at a time.
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace vm::sftp {

// A failure of the SFTP layer. Its text is what the storage errors carry and classify:
//   status reply     "{status name}: {server message}" ("No such file: ...")
//   local I/O        "I/O: {detail}"
//   no reply in time "Timeout"
//   a server limit   "Limit exceeded: {detail}"
//   a read's bound   "File too large"
//   wrong reply type "Unexpected packet"
//   anything else against the protocol: the detail alone
class SftpFailure {
 public:
  enum class Kind { Status, Io, Timeout, Limit, TooLarge, UnexpectedPacket, Protocol };

  static SftpFailure status(std::uint32_t code, std::string_view server_message);
  static SftpFailure io(std::string_view detail);
  static SftpFailure timeout();
  static SftpFailure limit(std::string_view detail);
  static SftpFailure too_large();
  static SftpFailure unexpected_packet();
  static SftpFailure protocol(std::string_view detail);

  Kind kind() const { return kind_; }
  // The status code of a status reply.
  std::optional<std::uint32_t> status_code() const { return code_; }
  bool is_no_such_file() const { return code_ == 2u; }
  const std::string& text() const { return text_; }
  ErrorSource as_cause() const;

 private:
  SftpFailure(Kind kind, std::optional<std::uint32_t> code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  std::optional<std::uint32_t> code_;
  std::string text_;
};

// "No such file" for 2, and so on for the codes of version 3.
std::string_view sftp_status_name(std::uint32_t code);

template <class T>
using SftpResult = std::expected<T, SftpFailure>;

struct SftpAttributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> mtime;  // seconds since 1970, the server's
  // Only the POSIX directory type bit is looked at.
  bool is_directory() const { return permissions && (*permissions & 0x4000u) != 0; }
  // The POSIX file type is a regular file's.
  bool is_regular() const { return permissions && (*permissions & 0xF000u) == 0x8000u; }
};

// One entry of a folder listing, its attributes as the server read them where the entry
// stands (OpenSSH's server does not follow a link for them).
struct SftpDirEntry {
  std::string name;
  SftpAttributes attrs;
};

// An open remote file. Closed by SftpSession::close (or release, which ignores the reply).
struct SftpFileHandle {
  std::string id;
};

// Open flags of version 3.
inline constexpr std::uint32_t kSftpRead = 0x01;
inline constexpr std::uint32_t kSftpWrite = 0x02;
inline constexpr std::uint32_t kSftpCreate = 0x08;
inline constexpr std::uint32_t kSftpTruncate = 0x10;

class SftpSession {
 public:
  // Negotiates version 3 on a channel whose "sftp" subsystem was requested, notes the
  // extensions the server announces with "1" and, when it announces limits, asks for them.
  // Every request of the start waits at most `start_timeout`. The channel stays the
  // caller's and must outlive the session.
  static SftpResult<SftpSession> start(ssh_channel channel, std::chrono::milliseconds start_timeout);

  SftpSession(SftpSession&&) noexcept = default;
  SftpSession& operator=(SftpSession&&) noexcept = default;

  // From now on every request waits at most this long for its reply ("Timeout").
  void set_request_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  bool has_extension(std::string_view name) const;
  // False once the channel failed, a reply did not come in time, or the stream of replies
  // stopped making sense: whatever comes next on it cannot be trusted, so the session is
  // not used again. A status reply of the server leaves it usable.
  bool usable() const { return !broken_; }
  // Replies read so far: a connection that answered during an operation was not stale.
  std::uint64_t replies_received() const { return replies_; }

  // Follows symbolic links.
  SftpResult<SftpAttributes> stat(std::string_view path);
  // Does not follow a link at the path's last step.
  SftpResult<SftpAttributes> lstat(std::string_view path);
  SftpResult<std::string> realpath(std::string_view path);
  SftpResult<void> mkdir(std::string_view path);
  SftpResult<void> remove(std::string_view path);
  SftpResult<void> rename(std::string_view from, std::string_view to);
  // OpenSSH's rename that replaces an existing target atomically; only when announced.
  SftpResult<void> posix_rename(std::string_view from, std::string_view to);
  // The entry names of a folder ("." and ".." included), once its handle is closed.
  SftpResult<std::vector<std::string>> list_dir(std::string_view path);
  // The same with each entry's attributes.
  SftpResult<std::vector<SftpDirEntry>> list_dir_entries(std::string_view path);
  // The whole file: opened for reading, read to its end, closed. A file larger than
  // `max_bytes` (by its size or by what arrives) fails as too_large, and no more than one
  // byte past the bound is asked for.
  SftpResult<Bytes> read_file(std::string_view path, std::uint64_t max_bytes);

  // Refused without a request ("Limit exceeded: handle limit reached") when the server's
  // announced number of open handles is reached.
  SftpResult<SftpFileHandle> open(std::string_view path, std::uint32_t flags);
  // Writes from offset 0, each request within the server's write limit.
  SftpResult<void> write_all(const SftpFileHandle& file, std::span<const std::uint8_t> data) {
    return write_at(file, 0, data);
  }
  // The same from `offset` on: a file written in pieces, one after the other.
  SftpResult<void> write_at(const SftpFileHandle& file, std::uint64_t offset, std::span<const std::uint8_t> data);
  // OpenSSH's fsync where announced; nothing otherwise.
  SftpResult<void> fsync(const SftpFileHandle& file);
  SftpResult<void> close(SftpFileHandle& file);
  // Closes the handle after a failure, ignoring the outcome.
  void release(SftpFileHandle& file);

 private:
  struct Packet {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> body;  // after type and id
  };

  explicit SftpSession(ssh_channel channel) : channel_(channel) {}

  SftpResult<void> send_packet(std::uint8_t type, const std::vector<std::uint8_t>& payload,
                               std::optional<std::uint32_t> id);
  SftpResult<std::uint32_t> send_request(std::uint8_t type, const std::vector<std::uint8_t>& payload);
  SftpResult<Packet> read_packet(std::chrono::steady_clock::time_point deadline, bool has_id);
  SftpFailure broke(SftpFailure failure) {
    broken_ = true;
    return failure;
  }
  SftpResult<Packet> wait_reply(std::uint32_t id);
  SftpResult<Packet> call(std::uint8_t type, const std::vector<std::uint8_t>& payload);
  // A reply of `reply_type`; a status reply in its place is its failure.
  SftpResult<Packet> call_expecting(std::uint8_t reply_type, std::uint8_t type,
                                    const std::vector<std::uint8_t>& payload);
  SftpResult<void> call_status(std::uint8_t type, const std::vector<std::uint8_t>& payload);
  // The attributes a stat or lstat request answers.
  SftpResult<SftpAttributes> attributes(std::uint8_t request, std::string_view path);
  SftpResult<void> read_exact(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
  SftpResult<std::vector<std::uint8_t>> call_extended(std::string_view name, const std::vector<std::uint8_t>& args);
  std::size_t read_chunk() const;
  std::size_t write_chunk(std::size_t handle_size) const;

  ssh_channel channel_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(60)};
  std::uint32_t next_id_ = 1;
  std::map<std::string, std::string, std::less<>> extensions_;
  std::uint64_t max_read_ = 0;  // 0: not announced
  std::uint64_t max_write_ = 0;
  std::uint64_t max_handles_ = 0;
  std::uint64_t open_handles_ = 0;
  std::unordered_map<std::uint32_t, Packet> early_;  // replies that came before their turn
  bool broken_ = false;
  std::uint64_t replies_ = 0;
};

}  // namespace vm::sftp
