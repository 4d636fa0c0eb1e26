#pragma once
// Bytes: an owned run of bytes (object contents, ciphertexts, nonces), and byte views of text.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vm {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vm
