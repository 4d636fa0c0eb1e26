#pragma once
// Byte helpers for test vectors.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vm::test {

// "00ff" -> {0x00, 0xff}; colons and blanks are skipped, so `openssl kdf` output pastes in.
std::vector<std::uint8_t> from_hex(std::string_view hex);
std::vector<std::uint8_t> bytes_of(std::string_view text);
// 0, 1, 2, ... (mod 256), or `first`, `first + 1`, ...
std::vector<std::uint8_t> counting_bytes(std::size_t n, std::uint8_t first = 0);

}  // namespace vm::test
