/*
 * Validates, decodes and trims UTF-8 text on top of one strict scanner. scan examines a single
 * sequence and reports either its code point or how many bytes were well formed before it broke,
 * and the other functions walk the text by those lengths. That length is at least 1 even on
 * failure, which is what lets the lossy conversion always advance.
 */
#include "domain/utf8.h"

#include "api_types/utf8_encode.h"

namespace vm {
namespace {

struct Scan {
  std::optional<char32_t> code_point;
  std::size_t length;  // bytes of the sequence, or of its valid prefix when it failed
  bool incomplete;     // the text ended inside a sequence that was valid so far
};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Needs pos < text.size(), which callers check. E2 82 AC starts as 2, becomes 0x82 and then 0x20AC
// as each later byte adds six bits.
Scan scan(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, false};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // A stray continuation byte, or a lead that can never start a valid sequence (C0, C1, F5 to
    // FF).
    return {std::nullopt, 1, false};
  }
  for (std::size_t i = 1; i < need; ++i) {
    // Reached only while all bytes so far were valid, which separates cut-off text from wrong
    // text.
    if (pos + i >= text.size()) return {std::nullopt, i, true};
    unsigned char c = byte(i);
    bool ok = i == 1 ? (c >= lo && c <= hi) : is_continuation(c);
    if (!ok) return {std::nullopt, i, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need, false};
}

}  // namespace

// Moves pos only on success. Empty means either the end or a bad sequence, so callers test for the
// end themselves.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  Scan s = scan(text, pos);
  if (s.code_point) pos += s.length;
  return s.code_point;
}

std::optional<std::string> utf8_error(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Scan s = scan(text, pos);
    if (s.code_point) {
      pos += s.length;
      continue;
    }
    if (s.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
    return "invalid utf-8 sequence of " + std::to_string(s.length) + " bytes from index " + std::to_string(pos);
  }
  return std::nullopt;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    Scan s = scan(bytes, pos);
    if (!s.code_point) return pos;
    pos += s.length;
  }
  return std::nullopt;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  // Enough room, as each code point takes at least one byte.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto cp = next_code_point(bytes, pos);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    Scan s = scan(bytes, pos);
    if (s.code_point) {
      out.append(bytes.substr(pos, s.length));
    } else {
      // The maximal ill-formed prefix becomes one replacement character.
      out += "\xEF\xBF\xBD";
    }
    // For E2 82 41 the failed length is 2: one replacement character is written and "A" is then
    // read normally.
    pos += s.length;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto cp = next_code_point(text, next);
    if (!cp || !is_unicode_white_space(*cp)) break;
    begin = next;
  }
  // Trimming from the back has to find where the last sequence starts, since UTF-8 is decoded
  // forwards.
  std::size_t end = text.size();
  while (end > begin) {
    // Back up to the lead byte of the last sequence (at most four bytes long).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t after = start;
    auto cp = next_code_point(text, after);
    // The sequence must end exactly at end. With a space followed by a stray 80, decoding stops
    // after the space, so both bytes are kept.
    if (!cp || after != end || !is_unicode_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    std::size_t next = pos;
    // A bad byte counts as one code point, so invalid text is still cut at a bounded length.
    if (!next_code_point(text, next)) next = pos + 1;
    pos = next;
  }
  return text.substr(0, pos);
}

}  // namespace vm
