/*
 * Speaks SFTP version 3 over an SSH channel. A request is encoded by Writer, framed and numbered
 * by send_request and send_packet, and matched to its reply by id in wait_reply, which parks
 * replies to other requests in early_; Reader then decodes the body. Simple operations send one
 * request and wait, while write_at and read_file keep several in flight. start comes first,
 * because the chunk sizes and the handle limit rest on what the server announces there. Failures
 * of the channel, the deadline or the packet framing pass through broke() and end the session's
 * use, whereas a status reply is only returned.
 */
#include "adapters/storage/sftp/sftp_session.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "ports/storage.h"

namespace vm::sftp {
namespace {

using Clock = std::chrono::steady_clock;

// Packet types. Those from 101 up are replies, except kExtended, which is a request; kInit and
// kVersion are the two packets without a request id.
enum : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};
constexpr std::uint32_t kOk = 0;
// Arrives as a status reply like a failure does, but read_file and list_dir_entries take it as the
// normal end of the data.
constexpr std::uint32_t kEof = 1;

// Each bit says that a field is present in an attribute block. The fields follow in this order
// without lengths of their own, so even the unused ones must be read to find the next.
constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4, kAttrTimes = 0x8,
                        kAttrExtended = 0x80000000u;

// Replies are never larger than a few read requests' worth; anything bigger is refused
// before it is buffered.
constexpr std::uint32_t kMaxIncomingPacket = 4u << 20;
// Without announced limits a request must fit one 32 KiB channel packet.
constexpr std::size_t kUnannouncedChunk = 32768 - 1024;
// Upper bound on one read or write even when the server announces more; a full read reply stays
// far below kMaxIncomingPacket.
constexpr std::size_t kMaxChunk = 255u * 1024;
// Requests in flight at once during a transfer: at the largest chunk, 16 times 255 KiB, or just
// under 4 MiB, awaits replies.
constexpr std::size_t kPipelineDepth = 16;
// No stored object is larger than a get may hold.
constexpr std::uint64_t kMaxUpFrontRoom = kMaxGetBytes;

// Builds a request payload in SFTP's encoding: integers big-endian, strings and byte runs behind a
// 32-bit length. str("ab") appends 0 0 0 2 'a' 'b'. The calls chain, and take() moves the buffer
// out, so it comes last.
class Writer {
 public:
  Writer& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& u32(std::uint32_t v) {
    // Highest byte first: 0x01020304 is appended as 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  Writer& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
  Writer& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Writer& bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Bounds-checked reading of a reply body; any overrun marks the reader failed.
class Reader {
 public:
  // Only views the data, so the reply body must outlive the reader and any span that bytes()
  // returns.
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }
  std::uint64_t u64() {
    // Read in a statement of its own: the operands of | have no fixed order of evaluation, so two
    // u32() calls in one expression could swap the halves.
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string str() {
    std::uint32_t n = u32();
    // An overrun yields an empty string, the same as a genuine empty one; callers tell them apart
    // by asking ok() afterwards.
    if (!need(n)) return {};
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  std::span<const std::uint8_t> bytes() {
    std::uint32_t n = u32();
    if (!need(n)) return {};
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  SftpAttributes attrs() {
    SftpAttributes a;
    std::uint32_t flags = u32();
    if (flags & kAttrSize) a.size = u64();
    if (flags & kAttrUidGid) {
      u32();
      u32();
    }
    if (flags & kAttrPermissions) a.permissions = u32();
    if (flags & kAttrTimes) {
      u32();  // the access time
      a.mtime = u32();
    }
    if (flags & kAttrExtended) {
      std::uint32_t n = u32();
      // The count is the server's word; the test of ok_ ends the loop at the end of the body
      // however large the count is.
      for (std::uint32_t i = 0; i < n && ok_; ++i) {
        str();
        str();
      }
    }
    return a;
  }
  bool ok() const { return ok_; }
  bool done() const { return pos_ >= data_.size(); }

 private:
  bool need(std::size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap. Once failed, the reader stays
    // failed, which lets callers read several fields and check ok() once.
    if (!ok_ || data_.size() - pos_ < n) ok_ = false;
    return ok_;
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

SftpFailure malformed() { return SftpFailure::protocol("malformed SFTP reply"); }

std::string ssh_error_text(ssh_channel channel) {
  ssh_session s = ssh_channel_get_session(channel);
  const char* e = s ? ssh_get_error(s) : nullptr;
  // libssh may have no text for the error; the fallback keeps the message from being empty.
  return (e && *e) ? e : "SSH channel failure";
}

// A status reply as success or failure; any other reply type is unexpected.
SftpResult<void> status_of(const std::vector<std::uint8_t>& body, std::uint8_t type) {
  if (type != kStatus) return std::unexpected(SftpFailure::unexpected_packet());
  Reader r(body);
  std::uint32_t code = r.u32();
  std::string message = r.str();
  if (!r.ok()) return std::unexpected(malformed());
  if (code == kOk) return {};
  return std::unexpected(SftpFailure::status(code, message));
}

}  // namespace

std::string_view sftp_status_name(std::uint32_t code) {
  switch (code) {
    case 0:
      return "Ok";
    case 1:
      return "Eof";
    case 2:
      return "No such file";
    case 3:
      return "Permission denied";
    case 4:
      return "Failure";
    case 5:
      return "Bad message";
    case 6:
      return "No connection";
    case 7:
      return "Connection lost";
    case 8:
      return "Operation unsupported";
  }
  return "Unknown status";
}

SftpFailure SftpFailure::status(std::uint32_t code, std::string_view server_message) {
  return {Kind::Status, code, std::string(sftp_status_name(code)) + ": " + std::string(server_message)};
}
SftpFailure SftpFailure::io(std::string_view detail) { return {Kind::Io, std::nullopt, "I/O: " + std::string(detail)}; }
SftpFailure SftpFailure::timeout() { return {Kind::Timeout, std::nullopt, "Timeout"}; }
SftpFailure SftpFailure::limit(std::string_view detail) {
  return {Kind::Limit, std::nullopt, "Limit exceeded: " + std::string(detail)};
}
SftpFailure SftpFailure::too_large() { return {Kind::TooLarge, std::nullopt, "File too large"}; }
SftpFailure SftpFailure::unexpected_packet() { return {Kind::UnexpectedPacket, std::nullopt, "Unexpected packet"}; }
SftpFailure SftpFailure::protocol(std::string_view detail) {
  return {Kind::Protocol, std::nullopt, std::string(detail)};
}

ErrorSource SftpFailure::as_cause() const { return make_cause("Sftp", text_); }

SftpResult<SftpSession> SftpSession::start(ssh_channel channel, std::chrono::milliseconds start_timeout) {
  SftpSession s(channel);
  // The limits request below goes through wait_reply, which uses timeout_. The value stays in
  // force after the start until set_request_timeout changes it.
  s.timeout_ = start_timeout;
  // The version stands where other requests carry an id, so this packet and its reply are sent and
  // read without one.
  if (auto sent = s.send_packet(kInit, Writer().u32(3).take(), std::nullopt); !sent)
    return std::unexpected(sent.error());
  auto version = s.read_packet(Clock::now() + start_timeout, false);
  if (!version) return std::unexpected(version.error());
  if (version->type != kVersion) return std::unexpected(SftpFailure::unexpected_packet());
  Reader r(version->body);
  r.u32();  // the server's version; version 3 requests are what it gets
  // The rest of the body is name and value pairs without a count, so reading goes on to its end; a
  // pair cut short fails the start.
  while (r.ok() && !r.done()) {
    std::string name = r.str();
    std::string data = r.str();
    if (r.ok()) s.extensions_[name] = data;
  }
  if (!r.ok()) return std::unexpected(malformed());

  if (s.has_extension("limits@openssh.com")) {
    auto reply = s.call_extended("limits@openssh.com", {});
    if (!reply) return std::unexpected(reply.error());
    Reader lr(*reply);
    lr.u64();  // packet length: implied by the read and write limits
    // A limit of 0 is kept as it is and is treated later like one that was not announced.
    s.max_read_ = lr.u64();
    s.max_write_ = lr.u64();
    s.max_handles_ = lr.u64();
    if (!lr.ok()) return std::unexpected(malformed());
  }
  return s;
}

bool SftpSession::has_extension(std::string_view name) const {
  // Absent and announced with another value both count as not supported.
  auto it = extensions_.find(name);
  return it != extensions_.end() && it->second == "1";
}

SftpResult<void> SftpSession::send_packet(std::uint8_t type, const std::vector<std::uint8_t>& payload,
                                          std::optional<std::uint32_t> id) {
  Writer w;
  // The length covers the type, the id and the payload but not itself: a stat of "/a" has a
  // payload of 4 + 2 bytes, so the length is 1 + 4 + 6 = 11.
  w.u32(static_cast<std::uint32_t>(1 + (id ? 4 : 0) + payload.size())).u8(type);
  if (id) w.u32(*id);
  auto packet = w.take();
  packet.insert(packet.end(), payload.begin(), payload.end());
  std::size_t sent = 0;
  // The channel may take only part of the packet. The rest must follow before anything else is
  // sent, and a failure midway breaks the session because the server is left with half a packet.
  while (sent < packet.size()) {
    int n = ssh_channel_write(channel_, packet.data() + sent, static_cast<std::uint32_t>(packet.size() - sent));
    if (n <= 0) return std::unexpected(broke(SftpFailure::io(ssh_error_text(channel_))));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

SftpResult<std::uint32_t> SftpSession::send_request(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  std::uint32_t id = next_id_++;
  if (auto sent = send_packet(type, payload, id); !sent) return std::unexpected(sent.error());
  return id;
}

SftpResult<void> SftpSession::read_exact(std::uint8_t* out, std::size_t n, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    // Measured against a fixed deadline in each round, so a server that trickles single bytes
    // cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(broke(SftpFailure::timeout()));
    int r = ssh_channel_read_timeout(channel_, out + got, static_cast<std::uint32_t>(n - got), 0,
                                     static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r == SSH_ERROR) return std::unexpected(broke(SftpFailure::io(ssh_error_text(channel_))));
    // Zero bytes can also mean that the wait ran out, so only a closed or ended channel is a
    // failure here; otherwise the loop goes round and the deadline decides.
    if (r == 0 && (ssh_channel_is_eof(channel_) || !ssh_channel_is_open(channel_)))
      return std::unexpected(broke(SftpFailure::io("the server closed the SFTP channel")));
    got += static_cast<std::size_t>(std::max(r, 0));
  }
  return {};
}

SftpResult<SftpSession::Packet> SftpSession::read_packet(Clock::time_point deadline, bool has_id) {
  std::uint8_t head[4];
  if (auto r = read_exact(head, 4, deadline); !r) return std::unexpected(r.error());
  std::uint32_t length =
      (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
  std::size_t minimum = has_id ? 5 : 1;
  // The type byte and, where expected, the four id bytes must fit. A wrong length loses the packet
  // boundaries, so this breaks the session rather than failing one request.
  if (length < minimum) return std::unexpected(broke(malformed()));
  if (length > kMaxIncomingPacket)
    return std::unexpected(
        broke(SftpFailure::protocol("SFTP reply of " + std::to_string(length) + " bytes is too long")));
  std::vector<std::uint8_t> raw(length);
  if (auto r = read_exact(raw.data(), length, deadline); !r) return std::unexpected(r.error());
  Packet p;
  p.type = raw[0];
  std::size_t skip = 1;
  if (has_id) {
    p.id = (std::uint32_t{raw[1]} << 24) | (std::uint32_t{raw[2]} << 16) | (std::uint32_t{raw[3]} << 8) | raw[4];
    skip = 5;
  }
  // Drops the type and the id, so that body starts at the first field of the reply.
  raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(skip));
  p.body = std::move(raw);
  ++replies_;
  return p;
}

// Servers may answer out of order. The reply may already be parked from an earlier wait; otherwise
// packets are read until it comes, and the others are kept for their own callers.
SftpResult<SftpSession::Packet> SftpSession::wait_reply(std::uint32_t id) {
  if (auto it = early_.find(id); it != early_.end()) {
    Packet p = std::move(it->second);
    early_.erase(it);
    return p;
  }
  // One deadline for the whole wait: replies to other requests do not extend it.
  auto deadline = Clock::now() + timeout_;
  for (;;) {
    auto p = read_packet(deadline, true);
    if (!p) return p;
    if (p->id == id) return p;
    // Ids are handed out in rising order, so one not yet issued answers nothing that was asked.
    // With next_id_ at 7 and a wait for 4, reply 5 is parked while reply 7 breaks the session.
    if (p->id >= next_id_) return std::unexpected(broke(SftpFailure::unexpected_packet()));
    early_[p->id] = std::move(*p);
  }
}

SftpResult<SftpSession::Packet> SftpSession::call(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  auto id = send_request(type, payload);
  if (!id) return std::unexpected(id.error());
  return wait_reply(*id);
}

SftpResult<SftpSession::Packet> SftpSession::call_expecting(std::uint8_t reply_type, std::uint8_t type,
                                                            const std::vector<std::uint8_t>& payload) {
  auto reply = call(type, payload);
  if (!reply || reply->type == reply_type) return reply;
  auto st = status_of(reply->body, reply->type);
  // A status of Ok without the expected reply is no success, since the caller needs the handle,
  // name or attributes it should have carried.
  return std::unexpected(st ? SftpFailure::unexpected_packet() : st.error());
}

SftpResult<void> SftpSession::call_status(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  auto reply = call(type, payload);
  if (!reply) return std::unexpected(reply.error());
  return status_of(reply->body, reply->type);
}

SftpResult<std::vector<std::uint8_t>> SftpSession::call_extended(std::string_view name,
                                                                 const std::vector<std::uint8_t>& args) {
  auto payload = Writer().str(name).take();
  payload.insert(payload.end(), args.begin(), args.end());
  auto reply = call(kExtended, payload);
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == kExtendedReply) return std::move(reply->body);
  if (auto st = status_of(reply->body, reply->type); !st) return std::unexpected(st.error());
  // A plain Ok status is success without data, which is how a rename or fsync extension answers. A
  // caller that needs fields, such as the limits request, then finds the empty body malformed.
  return std::vector<std::uint8_t>{};
}

SftpResult<SftpAttributes> SftpSession::attributes(std::uint8_t request, std::string_view path) {
  auto reply = call_expecting(kAttrs, request, Writer().str(path).take());
  if (!reply) return std::unexpected(reply.error());
  Reader r(reply->body);
  SftpAttributes a = r.attrs();
  if (!r.ok()) return std::unexpected(malformed());
  return a;
}

SftpResult<SftpAttributes> SftpSession::stat(std::string_view path) { return attributes(kStat, path); }

SftpResult<SftpAttributes> SftpSession::lstat(std::string_view path) { return attributes(kLstat, path); }

SftpResult<std::string> SftpSession::realpath(std::string_view path) {
  auto reply = call_expecting(kName, kRealpath, Writer().str(path).take());
  if (!reply) return std::unexpected(reply.error());
  Reader r(reply->body);
  std::uint32_t count = r.u32();
  std::string name = r.str();
  // Exactly one name is valid here. The long name and attributes behind it are left unread.
  if (!r.ok() || count != 1) return std::unexpected(malformed());
  return name;
}

SftpResult<void> SftpSession::mkdir(std::string_view path) {
  // The zero is an empty set of attribute flags, so no permissions are requested for the new
  // folder.
  return call_status(kMkdir, Writer().str(path).u32(0).take());
}

SftpResult<void> SftpSession::remove(std::string_view path) { return call_status(kRemove, Writer().str(path).take()); }

SftpResult<void> SftpSession::rename(std::string_view from, std::string_view to) {
  return call_status(kRename, Writer().str(from).str(to).take());
}

SftpResult<void> SftpSession::posix_rename(std::string_view from, std::string_view to) {
  // The announcement is not checked here; the caller asks has_extension first.
  auto reply = call_extended("posix-rename@openssh.com", Writer().str(from).str(to).take());
  if (!reply) return std::unexpected(reply.error());
  return {};
}

SftpResult<SftpFileHandle> SftpSession::open(std::string_view path, std::uint32_t flags) {
  // A limit of 0 means none was announced. Folder handles of list_dir_entries count in
  // open_handles_ too.
  if (max_handles_ != 0 && open_handles_ >= max_handles_)
    return std::unexpected(SftpFailure::limit("handle limit reached"));
  auto reply = call_expecting(kHandle, kOpen, Writer().str(path).u32(flags).u32(0).take());
  if (!reply) return std::unexpected(reply.error());
  Reader r(reply->body);
  std::string id = r.str();
  if (!r.ok()) return std::unexpected(malformed());
  ++open_handles_;
  return SftpFileHandle{std::move(id)};
}

SftpResult<void> SftpSession::close(SftpFileHandle& file) {
  // An empty id marks a handle already closed, so closing twice sends nothing and does not lower
  // the count again.
  if (file.id.empty()) return {};
  auto payload = Writer().str(file.id).take();
  // Cleared and counted off before the reply is known: the handle is not used again even when the
  // server reports a failure. The payload above has to be built first, as it needs the id.
  file.id.clear();
  --open_handles_;
  return call_status(kClose, payload);
}

void SftpSession::release(SftpFileHandle& file) { (void)close(file); }

SftpResult<void> SftpSession::fsync(const SftpFileHandle& file) {
  if (!has_extension("fsync@openssh.com")) return {};
  auto reply = call_extended("fsync@openssh.com", Writer().str(file.id).take());
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::size_t SftpSession::read_chunk() const {
  // Without a limit a read asks for 31744 bytes; an announced 100000 is used as it is, and 1 MiB
  // is cut to 261120.
  if (max_read_ == 0) return kUnannouncedChunk;
  return static_cast<std::size_t>(std::min<std::uint64_t>(max_read_, kMaxChunk));
}

std::size_t SftpSession::write_chunk(std::size_t handle_size) const {
  // The handle travels in the same packet as the data, so its length comes off: a 4-byte handle
  // leaves 31740 bytes.
  if (max_write_ == 0) return kUnannouncedChunk - handle_size;
  return static_cast<std::size_t>(std::min<std::uint64_t>(max_write_, kMaxChunk));
}

// Sends the data in chunks with up to kPipelineDepth requests unanswered and collects the replies
// in sending order. With 31740-byte chunks, 100000 bytes go out as three full requests and one of
// 4780. The handle stays open in every outcome; closing it is the caller's part.
SftpResult<void> SftpSession::write_at(const SftpFileHandle& file, std::uint64_t start,
                                       std::span<const std::uint8_t> data) {
  const std::size_t chunk = write_chunk(file.id.size());
  std::deque<std::uint32_t> pending;
  std::size_t offset = 0;
  std::optional<SftpFailure> failure;
  while ((offset < data.size() && !failure) || !pending.empty()) {
    while (!failure && offset < data.size() && pending.size() < kPipelineDepth) {
      std::size_t n = std::min(chunk, data.size() - offset);
      auto id = send_request(kWrite, Writer().str(file.id).u64(start + offset).bytes(data.subspan(offset, n)).take());
      if (!id) return std::unexpected(id.error());
      pending.push_back(*id);
      offset += n;
    }
    if (pending.empty()) break;
    auto reply = wait_reply(pending.front());
    // A transport failure leaves the other replies unreadable: give up at once.
    if (!reply) return std::unexpected(reply.error());
    pending.pop_front();
    // The first refusal is the one reported and stops further sending. The replies still due are
    // read all the same, so that none is left in the stream or in early_ and the session stays
    // usable.
    if (auto st = status_of(reply->body, reply->type); !st && !failure) failure = st.error();
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

SftpResult<Bytes> SftpSession::read_file(std::string_view path, std::uint64_t max_bytes) {
  auto file = open(path, kSftpRead);
  if (!file) return std::unexpected(file.error());
  struct Request {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t length;
  };
  const std::uint32_t chunk = static_cast<std::uint32_t>(read_chunk());
  Bytes out;
  std::deque<Request> pending;
  std::uint64_t next = 0;
  bool eof = false;
  // After a short read the requests already sent lie beyond a gap: their data is dropped
  // and reading goes on from the end of what arrived.
  bool draining = false;
  std::optional<SftpFailure> failure;
  std::uint64_t size_limit = std::numeric_limits<std::uint64_t>::max();
  auto send_read = [&]() -> SftpResult<void> {
    // Cut to what is left below size_limit, which callers keep above next. The first read goes out
    // before the size is known and so asks for a full chunk.
    auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, size_limit - next));
    auto id = send_request(kRead, Writer().str(file->id).u64(next).u32(length).take());
    if (!id) return std::unexpected(id.error());
    pending.push_back({*id, next, length});
    next += length;
    return {};
  };
  // The object's size, asked for beside the first read: no read goes beyond it, so a small
  // object costs one read and no end-of-file answer. Reads that a server holds back behind
  // others would otherwise delay every small get.
  auto stat_id = send_request(kFstat, Writer().str(file->id).take());
  // Failures of sending and waiting return without closing the handle, here and below: they have
  // broken the session, so no close could be sent on it.
  if (!stat_id) return std::unexpected(stat_id.error());
  if (auto sent = send_read(); !sent) return std::unexpected(sent.error());
  {
    // Should the answer to the first read come before the size, wait_reply parks it until the loop
    // below asks for it.
    auto attrs = wait_reply(*stat_id);
    if (!attrs) return std::unexpected(attrs.error());
    if (attrs->type == kAttrs) {
      Reader r(attrs->body);
      SftpAttributes a = r.attrs();
      if (r.ok() && a.size) size_limit = *a.size;
    }
    // Without a size (a status answer, no size attribute) reading goes on to the end.
  }
  // One byte past the bound shows a larger file whatever size it claims.
  bool claimed_too_large = size_limit != std::numeric_limits<std::uint64_t>::max() && size_limit > max_bytes;
  // The guard keeps max_bytes + 1 from wrapping to 0 at the largest value. With a bound of 100 and
  // no known size, reading stops at 101 bytes.
  if (max_bytes < std::numeric_limits<std::uint64_t>::max()) size_limit = std::min(size_limit, max_bytes + 1);
  if (claimed_too_large) failure = SftpFailure::too_large();
  // The size is the server's word: room is made for it only up to what a stored object can
  // be, so that a claimed size of exabytes fails no allocation (past it, data that really
  // comes grows the buffer).
  if (!failure && size_limit != std::numeric_limits<std::uint64_t>::max())
    out.reserve(static_cast<std::size_t>(std::min(size_limit, kMaxUpFrontRoom)));
  for (;;) {
    // Tops up the pipeline. Once the end, a gap or a failure is seen nothing more is sent, and the
    // loop only collects the replies still due.
    while (!eof && !draining && !failure && pending.size() < kPipelineDepth && next < size_limit) {
      if (auto sent = send_read(); !sent) return std::unexpected(sent.error());
    }
    if (pending.empty()) {
      if (draining && !eof && !failure) {
        draining = false;
        // All replies beyond the gap are in. If requests at 0, 1000 and 2000 were sent and the
        // first brought 600 bytes, the other two were dropped and reading resumes at 600.
        next = out.size();
        continue;
      }
      break;
    }
    Request req = pending.front();
    pending.pop_front();
    auto reply = wait_reply(req.id);
    if (!reply) return std::unexpected(reply.error());
    // The reply had to be read to clear it from the stream, but its data no longer counts.
    if (failure || eof || draining) continue;
    if (reply->type == kData) {
      Reader r(reply->body);
      auto data = r.bytes();
      // Data must start where the output ends and be no longer than asked, or bytes would land at
      // the wrong place in the result.
      if (!r.ok() || data.size() > req.length || req.offset != out.size()) {
        failure = malformed();
        continue;
      }
      out.insert(out.end(), data.begin(), data.end());
      // Enough has arrived, so the end is taken from the size without another read to get an
      // end-of-file answer.
      if (out.size() >= size_limit)
        eof = true;
      else if (data.size() < req.length)
        draining = true;
    } else if (reply->type == kStatus) {
      Reader r(reply->body);
      std::uint32_t code = r.u32();
      std::string message = r.str();
      if (!r.ok())
        failure = malformed();
      else if (code == kEof)
        eof = true;
      else
        failure = SftpFailure::status(code, message);
    } else {
      failure = SftpFailure::unexpected_packet();
    }
  }
  // Exactly max_bytes is accepted; the one extra byte asked for is what shows that the file is
  // larger.
  if (!failure && out.size() > max_bytes) failure = SftpFailure::too_large();
  if (failure) {
    // The outcome of this close is ignored so that the first failure is the one reported.
    release(*file);
    return std::unexpected(*failure);
  }
  // A failed close fails the whole read, even though the data has arrived.
  if (auto closed = close(*file); !closed) return std::unexpected(closed.error());
  return out;
}

SftpResult<std::vector<std::string>> SftpSession::list_dir(std::string_view path) {
  auto entries = list_dir_entries(path);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

SftpResult<std::vector<SftpDirEntry>> SftpSession::list_dir_entries(std::string_view path) {
  auto reply = call_expecting(kHandle, kOpendir, Writer().str(path).take());
  if (!reply) return std::unexpected(reply.error());
  Reader hr(reply->body);
  SftpFileHandle dir{hr.str()};
  if (!hr.ok()) return std::unexpected(malformed());
  // Counted like a file handle, because close() lowers the same count.
  ++open_handles_;

  std::vector<SftpDirEntry> names;
  // Each request brings one batch of entries, and the server ends the listing with an Eof status.
  // The requests go one at a time, since the number of batches is not known beforehand.
  for (;;) {
    auto batch = call(kReaddir, Writer().str(dir.id).take());
    if (!batch) return std::unexpected(batch.error());
    if (batch->type == kName) {
      Reader r(batch->body);
      std::uint32_t count = r.u32();
      // The count is the server's; a failed reader ends the loop at the end of the body.
      for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        std::string name = r.str();
        // Read only to move past it to the attributes.
        r.str();  // the long name
        SftpAttributes attrs = r.attrs();
        // An entry cut short is not added; the check after the loop then fails the listing.
        if (r.ok()) names.push_back({std::move(name), attrs});
      }
      if (!r.ok()) {
        release(dir);
        return std::unexpected(malformed());
      }
      continue;
    }
    auto st = status_of(batch->body, batch->type);
    if (!st && st.error().status_code() == kEof) break;
    release(dir);
    // An Ok status carries no entries and does not mark the end, so it counts as an unexpected
    // reply.
    return std::unexpected(st ? SftpFailure::unexpected_packet() : st.error());
  }
  if (auto closed = close(dir); !closed) return std::unexpected(closed.error());
  return names;
}

}  // namespace vm::sftp
