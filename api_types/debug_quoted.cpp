/*
 * Quotes a text in one pass, copying plain stretches whole and replacing the characters that need
 * an escape.
 */
#include "api_types/debug_quoted.h"

namespace vm {

std::string debug_quoted(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Keys and paths are mostly plain characters: they are copied in runs, not one by one.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up count as plain instead of as negative values below
    // 0x20.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7F && c != '\\' && c != '"') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        out += "\\u{";
        if (c >= 0x10) out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
        out += "}";
    }
  }
  // Adds the stretch after the last escape.
  out.append(s, plain);
  out += '"';
  return out;
}

}  // namespace vm
