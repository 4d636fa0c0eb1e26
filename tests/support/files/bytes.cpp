/*
 * Builds byte vectors for tests from hex text, from plain text or by counting.
 */
#include "support/files/bytes.h"

#include <stdexcept>

namespace vm::test {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  // The first digit of a byte waits here; -1 means none is waiting. For "1f" it holds 1, then 1 <<
  // 4 | 15 gives 31. Separators leave it alone, so "1 f" reads the same.
  int high = -1;
  for (char c : hex) {
    if (c == ':' || c == ' ' || c == '\n') continue;
    int v = nibble(c);
    if (v < 0) throw std::invalid_argument("not hex: " + std::string(hex));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex length: " + std::string(hex));
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> counting_bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> out(n);
  // The cast wraps past 255: n = 3 from 254 gives 254, 255, 0.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

}  // namespace vm::test
