/*
 * Lends signed-in SFTP connections to operations, one table entry per key. A caller gets a Lease
 * from acquire, and the lease's destructor hands the connection back through give_back, which
 * either stores it as idle or lets it close. The table and its counts change only under mutex_,
 * while opening and the closing of expired connections happen outside it, so a slow server does
 * not hold up other keys. The condition variable serves both callers waiting for a slot and the
 * background thread that closes idle connections.
 */
#include "adapters/storage/sftp/sftp_pool.h"

#include <thread>

namespace vm {

using Clock = std::chrono::steady_clock;

// The moved-from lease keeps a null pool_, so its destructor returns early and the slot is given
// back exactly once.
SftpConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      key_(std::move(other.key_)),
      connection_(std::move(other.connection_)),
      reused_(other.reused_),
      discarded_(other.discarded_) {}

SftpConnectionPool::Lease::~Lease() {
  if (!pool_) return;
  bool keep = !discarded_ && connection_ && connection_->usable();
  pool_->give_back(key_, std::move(connection_), keep);
}

SftpConnectionPool& SftpConnectionPool::process() {
  static SftpConnectionPool* pool = new SftpConnectionPool();
  return *pool;
}

SftpConnectionPool::SftpConnectionPool() {
  // Closes idle connections when they are due, also when no operation comes any more.
  std::thread([this] { close_idle_when_due(); }).detach();
}

StorageResult<SftpConnectionPool::Lease> SftpConnectionPool::acquire(const std::string& key, const Opener& open,
                                                                     bool fresh) {
  std::vector<SftpConnection> to_close;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      take_expired(to_close, Clock::now());
      // Looked up again in each round: the wait drops the lock, and take_expired may erase
      // entries, so an older reference could dangle.
      Server& server = servers_[key];
      if (fresh) {
        for (auto& idle : server.idle) to_close.push_back(std::move(idle.connection));
        server.idle.clear();
      }
      if (!server.idle.empty()) {
        SftpConnection connection = std::move(server.idle.back().connection);
        server.idle.pop_back();
        ++server.busy;
        lock.unlock();
        to_close.clear();
        return Lease(this, key, std::move(connection), true);
      }
      // No connection is idle here, so busy alone is the key's total: with 7 busy the caller
      // reserves the eighth slot before opening, with 8 it waits.
      if (server.busy < kMaxConnections) {
        ++server.busy;
        break;
      }
      changed_.wait(lock);
    }
  }
  to_close.clear();
  auto connection = open();
  if (!connection) {
    // The slot was reserved before opening, so a failed open must return it, which also wakes a
    // waiting caller.
    give_back(key, std::nullopt, false);
    return std::unexpected(std::move(connection.error()));
  }
  {
    std::lock_guard lock(mutex_);
    ++opened_;
  }
  return Lease(this, key, std::move(*connection), false);
}

void SftpConnectionPool::give_back(const std::string& key, std::optional<SftpConnection> connection, bool keep) {
  {
    std::lock_guard lock(mutex_);
    Server& server = servers_[key];
    --server.busy;
    if (keep && connection) server.idle.push_back({std::move(*connection), Clock::now()});
  }
  // Wakes all, since callers of other keys and the closing thread wait on the same variable and a
  // single wake could reach the wrong one.
  changed_.notify_all();
  // A connection not kept is closed here, outside the lock.
}

void SftpConnectionPool::take_expired(std::vector<SftpConnection>& out, Clock::time_point now) {
  for (auto it = servers_.begin(); it != servers_.end();) {
    auto& idle = it->second.idle;
    for (auto i = idle.begin(); i != idle.end();) {
      if (now - i->since >= kIdleLimit) {
        out.push_back(std::move(i->connection));
        i = idle.erase(i);
      } else {
        ++i;
      }
    }
    // An entry with busy connections stays, because give_back still has to lower its count.
    if (idle.empty() && it->second.busy == 0)
      it = servers_.erase(it);
    else
      ++it;
  }
}

void SftpConnectionPool::close_idle_when_due() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::optional<Clock::time_point> due;
    for (const auto& [key, server] : servers_)
      for (const auto& idle : server.idle)
        if (!due || idle.since + kIdleLimit < *due) due = idle.since + kIdleLimit;
    if (due)
      changed_.wait_until(lock, *due);
    else
      changed_.wait(lock);
    std::vector<SftpConnection> expired;
    take_expired(expired, Clock::now());
    // The wake may come from a returned connection rather than the time limit; the next due time
    // is then worked out afresh.
    if (expired.empty()) continue;
    lock.unlock();
    expired.clear();
    lock.lock();
  }
}

std::uint64_t SftpConnectionPool::connections_opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::size_t SftpConnectionPool::idle_connections(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = servers_.find(key);
  return it == servers_.end() ? 0 : it->second.idle.size();
}

}  // namespace vm
