#pragma once
// The two random sources of the cryptography. Neither can fail: a generator that does not
// answer is a broken system, and the program stops rather than use weak bytes.
#include <cstdint>
#include <span>

namespace vm {

// Straight from the operating system's generator (getrandom): salts, keys, the nonces of
// the stateless encryptions and of key wrapping.
void fill_os_random(std::span<std::uint8_t> out);

// From the calling thread's cryptographically secure generator, seeded from the operating
// system and reseeded from it periodically: the nonces of the per-chunk encryptions.
void fill_thread_random(std::span<std::uint8_t> out);

}  // namespace vm
