/*
 * Wraps OpenSSL's per-thread cleanup, so callers need no OpenSSL header.
 */
#include "domain/crypto_thread.h"

#include <openssl/crypto.h>

namespace vm {

void end_thread_crypto_state() { OPENSSL_thread_stop(); }

}  // namespace vm
