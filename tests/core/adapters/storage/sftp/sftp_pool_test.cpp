// Connections kept between operations, against the shared sshd: reused while they work,
// replaced when the server drops one, checked against the pin whenever one is opened, and
// never more than the limit at once.
#include "adapters/storage/sftp/sftp_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "adapters/storage/sftp/sftp_storage_adaptor.h"
#include "doubles/ssh/key_exchange_server.h"
#include "log/log.h"
#include "support/files/bytes.h"
#include "support/loopback/tcp_forwarder.h"
#include "support/storages/sftp_peer.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

using test::bytes_of;

// Time limits no other test uses, so that a test's connections are its own in the pool.
SftpOptions own_pool_entry() {
  static std::atomic<int> next{1};
  SftpOptions o;
  o.request_timeout = std::chrono::seconds(60) + std::chrono::milliseconds(next++);
  return o;
}

// One row of /proc/net/tcp: ports, state and socket inode.
struct TcpRow {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  int state = 0;
  unsigned long inode = 0;
};

std::vector<TcpRow> tcp_rows() {
  std::vector<TcpRow> rows;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    TcpRow r;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> r.inode;
    r.local_port = static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    r.remote_port = static_cast<std::uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
    r.state = std::stoi(state, nullptr, 16);
    rows.push_back(r);
  }
  return rows;
}

std::set<unsigned long> socket_inodes(const fs::path& fd_dir) {
  std::set<unsigned long> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fd_dir, ec)) {
    auto target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) out.insert(std::stoul(target.substr(8)));
  }
  return out;
}

constexpr int kEstablished = 1;

// The local ports of this process's established connections to `server_port`.
std::vector<std::uint16_t> our_ports_to(std::uint16_t server_port) {
  auto ours = socket_inodes("/proc/self/fd");
  std::vector<std::uint16_t> ports;
  for (const auto& r : tcp_rows())
    if (r.remote_port == server_port && r.state == kEstablished && ours.contains(r.inode))
      ports.push_back(r.local_port);
  return ports;
}

// Kills the server processes that hold the far end of our connection from `client_port` (the
// per-connection sshd processes, never the listener, whose socket has no peer), and waits
// until our end has seen the close.
void kill_server_side(std::uint16_t server_port, std::uint16_t client_port) {
  std::set<unsigned long> theirs;
  for (const auto& r : tcp_rows())
    if (r.local_port == server_port && r.remote_port == client_port) theirs.insert(r.inode);
  ASSERT_FALSE(theirs.empty()) << "no server end for port " << client_port;
  int killed = 0;
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::string name = p.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(name) == ::getpid()) continue;
    for (unsigned long inode : socket_inodes(p.path() / "fd"))
      if (theirs.contains(inode)) {
        ::kill(std::stoi(name), SIGKILL);
        ++killed;
        break;
      }
  }
  ASSERT_GT(killed, 0) << "no process holds the server end";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto ports = our_ports_to(server_port);
    if (std::find(ports.begin(), ports.end(), client_port) == ports.end()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "our end of the connection never saw the close";
}

class SftpPool : public test::SftpPeerTest {
 protected:
  void SetUp() override {
    SftpPeerTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = test::fresh_sftp_root(peer_);
    test::make_shared_dir(root_);
  }
  std::unique_ptr<SftpStorageAdaptor> storage(SftpStorageConfig config, SftpOptions options) {
    return SftpStorageAdaptor::create(std::move(config), options).value();
  }
  std::uint64_t opened() const { return SftpConnectionPool::process().connections_opened(); }
  fs::path root_;
};

TEST_F(SftpPool, OneConnectionServesOperationAfterOperation) {
  auto options = own_pool_entry();
  auto s = storage(test::sftp_key_config(peer_, root_), options);
  auto before = opened();
  ASSERT_TRUE(s->put("u/a", bytes_of("alpha")).has_value());
  EXPECT_EQ(s->get("u/a").value(), bytes_of("alpha"));
  EXPECT_TRUE(s->exists("u/a").value());
  EXPECT_EQ(s->list("u/").value(), std::vector<std::string>{"u/a"});
  // Another adaptor of the same storage is served by the same connection.
  EXPECT_TRUE(storage(test::sftp_key_config(peer_, root_), options)->exists("u/a").value());
  ASSERT_TRUE(s->remove("u/a").has_value());
  EXPECT_FALSE(s->exists("u/a").value());
  EXPECT_EQ(opened() - before, 1u);
  EXPECT_EQ(SftpConnectionPool::process().idle_connections(s->pool_key()), 1u);

  // Other credentials, another pin or other limits have connections of their own.
  EXPECT_NE(storage(test::sftp_password_config(peer_, root_), options)->pool_key(), s->pool_key());
  auto other_pin = test::sftp_key_config(peer_, root_);
  other_pin.known_host_key = peer_.host_key_rsa;
  EXPECT_NE(storage(std::move(other_pin), options)->pool_key(), s->pool_key());
  EXPECT_NE(storage(test::sftp_key_config(peer_, root_), {})->pool_key(), s->pool_key());

  // The connection test always makes a connection of its own.
  auto tested = SftpStorageAdaptor::test_connection(test::sftp_key_config(peer_, root_), options);
  ASSERT_TRUE(tested.has_value()) << tested.error().to_string();
  EXPECT_EQ(tested->host_key_fingerprint, peer_.host_key_ed25519);
  EXPECT_EQ(opened() - before, 1u) << "nothing taken from or added to the pool";
  EXPECT_EQ(SftpConnectionPool::process().idle_connections(s->pool_key()), 1u);
}

TEST_F(SftpPool, AReusedConnectionTheServerDroppedIsReplacedOnce) {
  auto s = storage(test::sftp_key_config(peer_, root_), own_pool_entry());
  ASSERT_TRUE(s->put("u/a", bytes_of("alpha")).has_value());
  auto before = opened();
  auto ours = our_ports_to(peer_.port);
  ASSERT_FALSE(ours.empty());
  // Every connection of this process to the server is dropped by it: the idle one of this
  // test among them.
  for (auto port : ours) kill_server_side(peer_.port, port);
  if (HasFatalFailure()) return;

  log::ScopedCapture log;
  auto got = s->get("u/a");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, bytes_of("alpha"));
  EXPECT_TRUE(log.contains("reused SFTP connection failed; retrying on a new connection"));
  EXPECT_EQ(opened() - before, 1u);
  EXPECT_TRUE(s->exists("u/a").value()) << "the new connection is kept in turn";
  EXPECT_EQ(opened() - before, 1u);
}

TEST_F(SftpPool, AFailureOnANewConnectionIsTheAnswerAndNotRetried) {
  auto s = storage(test::sftp_key_config(peer_, root_), own_pool_entry());
  log::ScopedCapture log;
  auto got = s->get("u/missing");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageError::Kind::NotFound);
  // A server's refusal leaves the connection usable.
  EXPECT_EQ(SftpConnectionPool::process().idle_connections(s->pool_key()), 1u);
  EXPECT_FALSE(log.contains("retrying on a new connection"));
}

TEST_F(SftpPool, AServerWhoseKeyChangedIsRefusedOnTheNewConnection) {
  test::TcpForwarder forwarder(peer_.port);
  test::KeyExchangeServer impostor;
  auto config = test::sftp_password_config(peer_, root_);
  config.port = forwarder.port();
  auto s = storage(std::move(config), own_pool_entry());
  ASSERT_TRUE(s->put("u/a", bytes_of("alpha")).has_value());

  // The same address now answers with another server key, and the kept connection is gone.
  forwarder.set_target(impostor.port());
  forwarder.cut();
  auto got = s->get("u/a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageError::Kind::Network);
  EXPECT_EQ(got.error().message(), "SFTP server not reachable: Unknown server key");
  // The new connection reached the other server (which may see the client's refusal before
  // its own side of the key exchange ends, so its count of exchanges is not the measure).
  ASSERT_TRUE(impostor.wait_served(1));
  EXPECT_EQ(impostor.sign_in_requests(), 0) << "no password goes to a server with another key";
  EXPECT_EQ(SftpConnectionPool::process().idle_connections(s->pool_key()), 0u);
}

TEST_F(SftpPool, ManyOperationsAtOnceShareAtMostTheLimitOfConnections) {
  auto s = storage(test::sftp_key_config(peer_, root_), own_pool_entry());
  auto before = opened();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        std::string key = "u/" + std::to_string(t) + "-" + std::to_string(i);
        if (!s->put(key, bytes_of(key)) || s->get(key).value_or(Bytes{}) != bytes_of(key)) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(opened() - before, SftpConnectionPool::kMaxConnections);
  EXPECT_LE(SftpConnectionPool::process().idle_connections(s->pool_key()), SftpConnectionPool::kMaxConnections);
}

TEST_F(SftpPool, WritersCreatingTheSameFoldersAtOnceAllSucceed) {
  auto s = storage(test::sftp_key_config(peer_, root_), own_pool_entry());
  for (int round = 0; round < 6; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < 8) std::this_thread::yield();
        std::string key = "r" + std::to_string(round) + "/a/b/c/" + std::to_string(t);
        if (auto put = s->put(key, bytes_of(key)); !put) failures[t] = put.error().to_string();
      });
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "") << "round " << round;
  }
}

// A get asks for the object's size and reads no further; every size around a read's
// length comes back whole.
TEST_F(SftpPool, GetReturnsExactlyTheStoredBytesAroundEveryReadLength) {
  auto s = storage(test::sftp_key_config(peer_, root_), own_pool_entry());
  // OpenSSH announces reads of up to 255 KiB; without limits 31 KiB go in one read.
  const std::size_t read = 255 * 1024;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1024}, read - 1, read, read + 1, 16 * read + 5}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) % 251);
    std::string key = "sizes/" + std::to_string(size);
    ASSERT_TRUE(s->put(key, bytes_of(content)).has_value()) << size;
    auto got = s->get(key);
    ASSERT_TRUE(got.has_value()) << size << ": " << got.error().to_string();
    EXPECT_EQ(*got, bytes_of(content)) << size;
  }
}

}  // namespace
}  // namespace vm
