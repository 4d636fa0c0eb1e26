/*
 * Takes the first error from the calling thread's OpenSSL queue and discards the rest, so
 * leftovers cannot be blamed on a later failure.
 */
#include "domain/openssl_error.h"

#include <openssl/err.h>

namespace vm {

std::string take_openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace vm
