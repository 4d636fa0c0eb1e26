#pragma once
// Signed-in SFTP connections kept between storage operations. Opening one costs a TCP
// connection, a key exchange, a sign-in and a server process; a backup makes several storage
// operations per chunk, so the process keeps idle connections for a while and hands them to
// the next operation with the same server, user, credentials, pinned key and time limits.
//
// Every new connection is opened (and its server key checked against the pin) by the
// caller's opener, exactly as an unpooled one. At most kMaxConnections exist per key at once,
// busy and idle together, which stays below OpenSSH's default limit of ten connections still
// signing in; an operation that finds them all busy waits for one. A connection idle for
// kIdleLimit is closed, and one that saw a transport failure is never handed out again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/storage/sftp/sftp_connection.h"
#include "base/result.h"

namespace vm {

class SftpConnectionPool {
 public:
  static constexpr std::size_t kMaxConnections = 8;
  static constexpr std::chrono::seconds kIdleLimit{30};

  using Opener = std::function<StorageResult<SftpConnection>()>;

  // One connection lent to one operation; given back when the lease goes, unless it was
  // discarded or is no longer usable.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    SftpConnection& connection() { return *connection_; }
    // It served an earlier operation (a failure on it may only mean it went stale).
    bool reused() const { return reused_; }
    // Closes it instead of giving it back.
    void discard() { discarded_ = true; }

   private:
    friend class SftpConnectionPool;
    Lease(SftpConnectionPool* pool, std::string key, SftpConnection connection, bool reused)
        : pool_(pool), key_(std::move(key)), connection_(std::move(connection)), reused_(reused) {}
    SftpConnectionPool* pool_;
    std::string key_;
    std::optional<SftpConnection> connection_;
    bool reused_;
    bool discarded_ = false;
  };

  // The process's pool. Leaked: detached tasks may still use it while the process exits.
  static SftpConnectionPool& process();

  // The most recently used idle connection of `key`, else a new one from `open` (whose
  // error comes back unchanged). `fresh`: a new one in any case, and the idle ones of the
  // key are closed (after a reused one failed, they are likely stale too).
  StorageResult<Lease> acquire(const std::string& key, const Opener& open, bool fresh = false);

  // Connections opened through the pool since the process started.
  std::uint64_t connections_opened() const;
  std::size_t idle_connections(const std::string& key) const;

 private:
  SftpConnectionPool();
  struct Idle {
    SftpConnection connection;
    std::chrono::steady_clock::time_point since;
  };
  struct Server {
    std::vector<Idle> idle;  // most recently used last
    std::size_t busy = 0;
  };

  void give_back(const std::string& key, std::optional<SftpConnection> connection, bool keep);
  // Moves the connections idle for too long out of the table, to be closed without the lock.
  void take_expired(std::vector<SftpConnection>& out, std::chrono::steady_clock::time_point now);
  void close_idle_when_due();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Server> servers_;
  std::uint64_t opened_ = 0;
};

}  // namespace vm
