#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), for texts that
// come from the platform or from users as bytes (file names, paths, typed keys).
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

// The offset of the first byte that does not begin a well-formed sequence; none for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

// The code points of valid UTF-8 text; none for invalid text.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view code_points);

// The text with every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);
// The text without the White_Space code points at both ends. Bytes that are not valid
// UTF-8 end the trimming on their side, as a character that is not white space would.
std::string_view trim_unicode_white_space(std::string_view text);
// The first `count` code points of valid UTF-8 text (the whole text when it has no more);
// never cuts a character.
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace vm
