#pragma once
// Hexadecimal digits: read in either case, written in lower case. Shared by the JSON
// reader, identifiers, digests and the percent-decoding of addresses.
#include <cstdint>
#include <span>
#include <string>

namespace vm {

// The value of one hexadecimal digit, or -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits per byte, high nibble first, "0123456789abcdef".
inline std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace vm
