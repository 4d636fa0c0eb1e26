#pragma once
// An SSH server on loopback that completes the key exchange with a host key of its own (a
// fresh ed25519 key) and then only notes what the client asks: for tests of the client's
// server-key check. It serves one connection at a time and grants nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "support/files/temp_dir.h"
#include "support/loopback/loopback_listener.h"

namespace vm::test {

class KeyExchangeServer {
 public:
  KeyExchangeServer();
  ~KeyExchangeServer();
  KeyExchangeServer(const KeyExchangeServer&) = delete;
  KeyExchangeServer& operator=(const KeyExchangeServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // "SHA256:..." of its host key.
  const std::string& fingerprint() const { return fingerprint_; }
  // Key exchanges this side saw to their end; a client that refuses the key at once may
  // leave before that, so it can stay below the connections served.
  int key_exchanges() const { return key_exchanges_; }
  // Waits (up to `limit`) until `n` connections have been served to their end, so that the
  // counts are final. False if the limit passed.
  bool wait_served(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Requests of any sign-in method (a client that refuses the key sends none).
  int sign_in_requests() const { return sign_in_requests_; }

 private:
  void serve();

  TempDir dir_;
  std::string fingerprint_;
  LoopbackListener listener_;
  std::atomic<int> key_exchanges_{0};
  std::atomic<int> sign_in_requests_{0};
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace vm::test
