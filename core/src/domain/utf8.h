#pragma once
// UTF-8 checks for texts that come from the platform as bytes (file names, paths).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

// The offset of the first byte that does not begin a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF are ill-formed); none for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
  return !first_invalid_utf8(bytes);
}

// The code points of valid UTF-8 text; none for invalid text.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view code_points);

// The text with every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace vm
