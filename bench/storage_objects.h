#pragma once
// The objects the storage benchmarks put and get: 2 MiB of random bytes (the same in every
// run) under the chunk keys of one user.
#include <cstdio>
#include <random>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace vm::bench {

inline constexpr std::size_t kObjectBytes = 2u << 20;
inline constexpr std::string_view kUserId = "0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b";

inline const Bytes& object_bytes() {
  static const Bytes data = [] {
    Bytes b(kObjectBytes);
    std::mt19937_64 rng(42);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return data;
}

// "{user}/{i as 64 hexadecimal digits}".
inline std::string chunk_key(int i) {
  char hash[65];
  std::snprintf(hash, sizeof hash, "%064x", i);
  return std::string(kUserId) + "/" + hash;
}

}  // namespace vm::bench
