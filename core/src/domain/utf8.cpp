#include "domain/utf8.h"

namespace vm {
namespace {

struct Scan {
  std::optional<char32_t> code_point;
  std::size_t length;   // bytes of the sequence, or of its valid prefix when it failed
  bool incomplete;      // the text ended inside a sequence that was valid so far
};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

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
    return {std::nullopt, 1, false};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (pos + i >= text.size()) return {std::nullopt, i, true};
    unsigned char c = byte(i);
    bool ok = i == 1 ? (c >= lo && c <= hi) : is_continuation(c);
    if (!ok) return {std::nullopt, i, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need, false};
}

}  // namespace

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

}  // namespace vm
