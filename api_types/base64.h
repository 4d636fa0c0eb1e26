#pragma once
// Base64 of RFC 4648: the standard alphabet with "=" fill (section 4), strict on reading,
// and the URL-safe alphabet (section 5).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Canonical standard Base64 only: the "=" fill present and exact, the unused bits of the
// last character zero, no blanks or line breaks. The error text names the first fault.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text);

// URL-safe alphabet ("-" and "_"), no fill written. Reading accepts the text with or
// without fill but is otherwise as strict.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace vm
