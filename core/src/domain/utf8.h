#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

// The code point that starts at `pos`, advancing `pos` past it; nothing (and `pos` left
// as it was) when the bytes there are not a valid sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Why `text` is not valid UTF-8: "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I"; nothing when it is valid.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace vm
