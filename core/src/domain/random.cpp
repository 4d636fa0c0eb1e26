/*
 * Fills a buffer completely from either the kernel or OpenSSL's generator, looping until no byte
 * is left, and aborts the process on failure so that callers need no error path.
 */
#include "domain/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vm {

void fill_os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May return fewer bytes than asked for, or be interrupted by a signal; the loop then carries
    // on from `done`.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the operating system's random generator failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

void fill_thread_random(std::span<std::uint8_t> out) {
  // OpenSSL keeps one generator per thread, seeded and reseeded from the operating system.
  for (std::size_t done = 0; done < out.size();) {
    // RAND_bytes takes its length as an int, so larger buffers are filled in several calls.
    std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      std::fputs("fatal: the random generator failed\n", stderr);
      std::abort();
    }
    done += n;
  }
}

}  // namespace vm
