/*
 * Runs a libssh server on one background thread that takes a loopback connection, completes the
 * key exchange and turns down whatever the client then asks. The constructor writes a new host key
 * to a file before it starts the thread, which loads that file again for each connection. The
 * counters are atomic because the test reads them while the server's thread adds to them.
 */
#include "doubles/ssh/key_exchange_server.h"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <stdexcept>

#include "adapters/storage/sftp/sftp_connection.h"

namespace vm::test {

KeyExchangeServer::KeyExchangeServer() {
  ssh_init();
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) throw std::runtime_error("cannot generate a host key");
  auto fingerprint = sftp_host_key_fingerprint(key);
  std::string path = (dir_ / "host_ed25519").string();
  int exported = ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, path.c_str());
  ssh_key_free(key);
  // Both results are checked only here, after the key is freed, so that neither failure leaks it.
  if (!fingerprint || exported != SSH_OK) throw std::runtime_error("cannot write the host key");
  fingerprint_ = *fingerprint;

  thread_ = std::thread([this] { serve(); });
}

KeyExchangeServer::~KeyExchangeServer() {
  listener_.stop();
  thread_.join();
  ssh_finalize();
}

void KeyExchangeServer::serve() {
  std::string key_path = (dir_ / "host_ed25519").string();
  for (int fd; (fd = listener_.accept()) >= 0;) {
    ssh_bind bind = ssh_bind_new();
    ssh_session session = ssh_new();
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, key_path.c_str());
    if (ssh_bind_accept_fd(bind, session, fd) == SSH_OK && ssh_handle_key_exchange(session) == SSH_OK) {
      ++key_exchanges_;
      // Until the client goes: a client that refused the key disconnects at once.
      while (ssh_message msg = ssh_message_get(session)) {
        if (ssh_message_type(msg) == SSH_REQUEST_AUTH) ++sign_in_requests_;
        ssh_message_reply_default(msg);
        ssh_message_free(msg);
      }
    }
    ssh_disconnect(session);
    ssh_free(session);
    ssh_bind_free(bind);
    // Added last, after the other two counts of this connection, so that once wait_served(n)
    // returns true those counts are final for n connections.
    ++served_;
  }
}

bool KeyExchangeServer::wait_served(int n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (served_ < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vm::test
