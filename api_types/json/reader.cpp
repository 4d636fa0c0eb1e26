/*
 * Reads JSON text through one moving cursor, turning strings and numbers into values or checking
 * and skipping whole values without building anything. Callers look at the next byte, eat the
 * sign, quote or bracket themselves, and then call the method that handles the rest. Containers
 * are pulled member by member: next_element or next_key until it reports the end, then end_seq or
 * end_map to eat the bracket. Decoded string text shares one buffer, scratch_, so a string view
 * can be overwritten by the next string read. Number methods pass a 64-bit significand and a
 * decimal exponent down a chain that ends in f64_from_parts. Failures come back as values whose
 * line and column are worked out from the cursor, so when the cursor moves decides which byte an
 * error names.
 */
#include "api_types/json/reader.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>

#include "api_types/debug_quoted.h"
#include "api_types/hex.h"
#include "api_types/json/float_text.h"
#include "api_types/secret_text.h"
#include "api_types/utf8_encode.h"

namespace vm::json {
namespace {

// Powers of ten as the compiler rounds their literals; numbers are formed from a 64-bit
// significand and one scaling by this table.
constexpr double kPow10[] = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,
    1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,
    1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,
    1e48,  1e49,  1e50,  1e51,  1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,
    1e64,  1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,  1e75,  1e76,  1e77,  1e78,  1e79,
    1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,  1e90,  1e91,  1e92,  1e93,  1e94,  1e95,
    1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111,
    1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127,
    1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143,
    1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175,
    1e176, 1e177, 1e178, 1e179, 1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191,
    1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223,
    1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255,
    1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271,
    1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287,
    1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299, 1e300, 1e301, 1e302, 1e303,
    1e304, 1e305, 1e306, 1e307, 1e308,
};
// The table has 309 entries, so the largest usable index is 308; f64_from_parts relies on this
// bound before it indexes.
constexpr int kPow10Count = static_cast<int>(sizeof kPow10 / sizeof kPow10[0]);

// Takes an int so that the -1 which peek() and next() give at the end of input can be passed
// directly and counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Tells whether value * 10 + digit would exceed 64 bits, without computing it. The maximum is
// 18446744073709551615, so for value 1844674407370955161 the digit 5 still fits and 6 does not; a
// larger value fits no further digit.
bool overflows_u64(std::uint64_t value, unsigned digit) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// The same test for exponents held in an int: with INT_MAX at 2147483647, 214748364 may take a 7
// but not an 8.
bool overflows_i32(int value, int digit) {
  constexpr int max = INT_MAX;
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  // Bytes are compared as unsigned, since a plain char may be signed and would make every byte
  // from 0x80 up negative.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // lo and hi bound the second byte only. The lead bytes E0, ED, F0 and F4 narrow this range,
    // which is enough to rule out overlong forms, surrogates and values above U+10FFFF; later
    // bytes may be anything from 80 to BF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3;
      hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4;
      hi = 0x8F;
    } else {
      // Bytes 80 to C1 and F5 to FF cannot begin a character: they are continuation bytes, leads
      // of overlong two-byte forms, or leads of values beyond the Unicode range.
      return false;
    }
    // The length test must come first, because it keeps the reads of the second and later bytes
    // inside the text when a character is cut off at the end.
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// These texts are used from more than one place, so that the same mistake is worded alike wherever
// it is found.
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

std::string Number::describe() const {
  switch (kind) {
    case Kind::PosInt:
      return "integer `" + std::to_string(u) + "`";
    case Kind::NegInt:
      return "integer `" + std::to_string(i) + "`";
    case Kind::Float:
      return "floating point `" + detail::float_display(f) + "`";
  }
  // Reached only if kind holds none of the enumerators.
  return {};
}

// The buffer can still hold the last string that contained escapes, so its text is wiped before
// the memory is released.
Reader::~Reader() { SecretText::wipe(scratch_); }

// Rescans the input from the start up to index. Lines count from 1, and the column is the number
// of bytes, not characters, since the last line feed. With index just past a byte, the column is
// that byte's 1-based place; if that byte is a line feed, the result is column 0 of the next line.
Error Reader::error_at(std::size_t index, std::string message) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (const char* p = begin_; p < begin_ + index; ++p) {
    if (*p == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(std::move(message), line, column);
}

Error Reader::error(std::string message) const { return error_at(offset(), std::move(message)); }

// Points one byte further than error() does, so the unread byte is the one named: in "[1 x" with
// the cursor on x, the offset is 3 and the column 4. At the end of input there is no such byte,
// and the index is held at the size.
Error Reader::peek_error(std::string message) const {
  std::size_t size = static_cast<std::size_t>(end_ - begin_);
  std::size_t index = offset() + 1 < size ? offset() + 1 : size;
  return error_at(index, std::move(message));
}

// Expects white space to be skipped already, as it only peeks. Scalars are read to their end, so
// fix() places the error on their last byte, and a malformed scalar yields its own syntax error
// instead of the type error. For a sequence or map the bracket stays unread, and the position is
// that of the byte before it.
Error Reader::peek_invalid_type(std::string_view expected) {
  Error err;
  int c = peek();
  if (c == 'n' || c == 't' || c == 'f') {
    eat();
    std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
    if (auto s = parse_ident(rest); !s) return std::move(s.error());
    err = invalid_type(c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`", expected);
  } else if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    auto n = parse_number(c != '-');
    if (!n) return std::move(n.error());
    err = invalid_type(n->describe(), expected);
  } else if (c == '"') {
    eat();
    auto s = parse_str();
    if (!s) return std::move(s.error());
    err = invalid_type("string " + debug_quoted(*s), expected);
  } else if (c == '[') {
    err = invalid_type("sequence", expected);
  } else if (c == '{') {
    err = invalid_type("map", expected);
  } else {
    return peek_error("expected value");
  }
  return fix(std::move(err));
}

// Consumes each byte before comparing it, so a mismatch is reported at the wrong byte itself. What
// follows the literal is not looked at: after "nullx" the x is left for the caller to refuse.
Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next();
    if (c < 0) return std::unexpected(error(std::string(kEofWhileParsingValue)));
    if (c != static_cast<unsigned char>(expected)) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Without escapes the result is a view straight into the input and nothing is copied. At the first
// backslash the method switches to scratch_, where plain runs and decoded escapes are joined.
// Throughout, start marks the beginning of the run not yet copied: for ab\ncd it is moved to c
// once "ab" and the line feed are in the buffer.
Result<std::string_view> Reader::parse_str() {
  const char* start = pos_;
  bool copied = false;
  scratch_.clear();
  while (true) {
    const char* p = pos_;
    while (p < end_) {
      auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
    // The scan uses a local pointer; the cursor must catch up here because the error positions and
    // parse_escape work from pos_.
    pos_ = p;
    if (p == end_) return std::unexpected(error(std::string(kEofString)));
    char c = *p;
    if (c == '"') {
      std::string_view segment(start, static_cast<std::size_t>(p - start));
      ++pos_;
      if (!copied) {
        // The check runs after the closing quote is eaten, so a bad byte anywhere in the string is
        // reported at that quote.
        if (!valid_utf8(segment)) return std::unexpected(error("invalid unicode code point"));
        return segment;
      }
      scratch_.append(segment);
      if (!valid_utf8(scratch_)) return std::unexpected(error("invalid unicode code point"));
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      if (!copied) {
        // Decoded text is never longer than its escaped form: with room made once for the
        // whole string, no partly decoded copy (of a password, say) is left in a buffer
        // given back on growth.
        std::size_t left = static_cast<std::size_t>(end_ - p), at = 0;
        while (at < left && p[at] != '"') at += p[at] == '\\' ? 2 : 1;
        // The scan above steps over two bytes at a backslash so that an escaped quote does not end
        // it; a backslash as the very last byte takes it one past the end, hence the min. For a\"b
        // followed by the closing quote, the run before the escape is 1 byte and the scan counts
        // 3, giving 4 for a decoded text of 3.
        std::size_t need = static_cast<std::size_t>(p - start) + std::min(at, left);
        // An earlier string's text is wiped before its buffer is given back.
        if (scratch_.capacity() < need) SecretText::wipe(scratch_);
        scratch_.reserve(need);
      }
      scratch_.append(start, p);
      copied = true;
      ++pos_;
      if (auto s = parse_escape(); !s) return std::unexpected(std::move(s.error()));
      start = pos_;
    } else {
      // Eaten first so that the error names the control byte and not the one before it.
      ++pos_;
      return std::unexpected(error(std::string(kControlCharacter)));
    }
  }
}

// Called with the backslash already eaten. Success appends exactly one decoded character to
// scratch_, so parse_str must have copied the preceding run before the call or the text would come
// out of order.
Status Reader::parse_escape() {
  int c = next();
  switch (c) {
    case -1:
      return std::unexpected(error(std::string(kEofString)));
    case '"':
      scratch_.push_back('"');
      return {};
    case '\\':
      scratch_.push_back('\\');
      return {};
    case '/':
      scratch_.push_back('/');
      return {};
    case 'b':
      scratch_.push_back('\b');
      return {};
    case 'f':
      scratch_.push_back('\f');
      return {};
    case 'n':
      scratch_.push_back('\n');
      return {};
    case 'r':
      scratch_.push_back('\r');
      return {};
    case 't':
      scratch_.push_back('\t');
      return {};
    case 'u':
      return parse_unicode_escape();
    default:
      return std::unexpected(error(std::string(kInvalidEscape)));
  }
}

Status Reader::parse_unicode_escape() {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint16_t n = *first;
  // A trailing surrogate cannot come first, so it is refused before any lookahead.
  if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error(std::string(kLoneSurrogate)));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(scratch_, static_cast<char32_t>(n));
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    int c = peek();
    if (c < 0) return std::unexpected(error(std::string(kEofString)));
    eat();
    if (c != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(std::move(second.error()));
  std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(std::string(kLoneSurrogate)));
  std::uint32_t cp =
      ((static_cast<std::uint32_t>(n - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) + 0x10000;
  append_utf8(scratch_, static_cast<char32_t>(cp));
  return {};
}

Result<std::uint16_t> Reader::decode_hex_escape() {
  if (end_ - pos_ < 4) {
    pos_ = end_;
    return std::unexpected(error(std::string(kEofString)));
  }
  unsigned value = 0;
  // A bad digit is only noted, because all four bytes are consumed before the error is made; its
  // position is therefore the fourth byte, whichever one was wrong.
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(pos_[k]);
    if (h < 0) ok = false;
    value = value * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error(std::string(kInvalidEscape)));
  return static_cast<std::uint16_t>(value);
}

// Follows the same scan as parse_str but keeps nothing. It leaves scratch_ alone, so a view
// returned earlier by parse_str, such as a key, survives the skipping of its value.
Status Reader::ignore_str() {
  while (true) {
    while (pos_ < end_) {
      auto c = static_cast<unsigned char>(*pos_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == end_) return std::unexpected(error(std::string(kEofString)));
    char c = *pos_;
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c != '\\') return std::unexpected(error(std::string(kControlCharacter)));
    ++pos_;
    if (auto s = ignore_escape(); !s) return s;
  }
}

Status Reader::ignore_escape() {
  int c = next();
  switch (c) {
    case -1:
      return std::unexpected(error(std::string(kEofString)));
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return {};
    case 'u': {
      auto h = decode_hex_escape();
      if (!h) return std::unexpected(std::move(h.error()));
      return {};
    }
    default:
      return std::unexpected(error(std::string(kInvalidEscape)));
  }
}

// Gathers digits into a 64-bit significand for as long as they fit, then hands over to
// finish_number, or to parse_long_integer when the next digit would overflow.
Result<Number> Reader::parse_number(bool positive) {
  int c = next();
  if (c < 0) return std::unexpected(error(std::string(kEofWhileParsingValue)));
  if (c == '0') {
    // A leading zero must stand alone before any fraction or exponent, so 01 is refused with the
    // error on the 1.
    if (is_digit(peek())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    return finish_number(positive, 0);
  }
  if (c >= '1' && c <= '9') {
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    while (true) {
      int p = peek();
      if (!is_digit(p)) return finish_number(positive, significand);
      auto digit = static_cast<unsigned>(p - '0');
      // The digit that does not fit is left unread so that parse_long_integer counts it. For
      // 18446744073709551616 the significand stays at 1844674407370955161, the final 6 becomes an
      // exponent of 1, and the result is floating point.
      if (overflows_u64(significand, digit)) {
        auto f = parse_long_integer(positive, significand);
        if (!f) return std::unexpected(std::move(f.error()));
        return Number::flt(*f);
      }
      eat();
      significand = significand * 10 + digit;
    }
  }
  return std::unexpected(error(std::string(kInvalidNumber)));
}

// Decides the kind of number from the byte after the integer part: a point or exponent leads to
// floating point, anything else ends the number and is left unread.
Result<Number> Reader::finish_number(bool positive, std::uint64_t significand) {
  int p = peek();
  if (p == '.' || p == 'e' || p == 'E') {
    auto f = p == '.' ? parse_decimal(positive, significand, 0) : parse_exponent(positive, significand, 0);
    if (!f) return std::unexpected(std::move(f.error()));
    return Number::flt(*f);
  }
  if (positive) return Number::pos(significand);
  // The negation of the significand wraps like the two's-complement reading of it: a result
  // that is not negative (zero, or beyond the 64-bit range) is floating point.
  auto neg = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  // With significand 5 the wrapped value is -5 and stays an integer, as does 9223372036854775808,
  // which gives the smallest 64-bit value. One more wraps to a positive number and becomes
  // floating point, and -0 becomes -0.0, which keeps its sign.
  if (neg >= 0) return Number::flt(-static_cast<double>(significand));
  return Number::neg(neg);
}

// The significand is full, so further integer digits are dropped without rounding and each one
// adds 1 to the decimal exponent, preserving the magnitude.
Result<double> Reader::parse_long_integer(bool positive, std::uint64_t significand) {
  int exponent = 0;
  while (true) {
    int p = peek();
    if (is_digit(p)) {
      eat();
      ++exponent;
    } else if (p == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (p == 'e' || p == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

// Fraction digits extend the significand while the exponent falls by one for each: 12.34 becomes
// 1234 with exponent -2. The exponent_before_point argument is nonzero only when integer digits
// were dropped earlier.
Result<double> Reader::parse_decimal(bool positive, std::uint64_t significand, int exponent_before_point) {
  eat();  // '.'
  int exponent_after_point = 0;
  while (is_digit(peek())) {
    auto digit = static_cast<unsigned>(peek() - '0');
    // Once a digit no longer fits, the exponent reached so far is final, and the rest of the
    // fraction is passed over.
    if (overflows_u64(significand, digit))
      return parse_decimal_overflow(positive, significand, exponent_before_point + exponent_after_point);
    eat();
    significand = significand * 10 + digit;
    --exponent_after_point;
  }
  // Zero means that no digit followed the point. "1.x" is an invalid number, while "1." at the end
  // of input counts as a value cut short.
  if (exponent_after_point == 0) {
    if (peek() >= 0) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    return std::unexpected(peek_error(std::string(kEofWhileParsingValue)));
  }
  int exponent = exponent_before_point + exponent_after_point;
  int p = peek();
  if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Unlike dropped integer digits, dropped fraction digits leave the exponent alone: they only
// refine places below those the significand already holds.
Result<double> Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent) {
  while (is_digit(peek())) eat();
  int p = peek();
  if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Adds the written exponent to the one gathered from the digits. For 1.5e3 the significand is 15
// and the starting exponent -1, so the total is 2 and the value 1500.
Result<double> Reader::parse_exponent(bool positive, std::uint64_t significand, int starting_exponent) {
  eat();  // 'e' or 'E'
  bool positive_exponent = true;
  if (peek() == '+') {
    eat();
  } else if (peek() == '-') {
    eat();
    positive_exponent = false;
  }
  // At least one digit must follow the letter and its optional sign; next() consumes the byte so
  // that the error names it.
  int c = next();
  if (c < 0) return std::unexpected(error(std::string(kEofWhileParsingValue)));
  if (!is_digit(c)) return std::unexpected(error(std::string(kInvalidNumber)));
  int exponent = c - '0';
  while (is_digit(peek())) {
    int digit = peek() - '0';
    eat();
    if (overflows_i32(exponent, digit)) return parse_exponent_overflow(positive, significand == 0, positive_exponent);
    exponent = exponent * 10 + digit;
  }
  // The sum is formed in a wider type because two int values may add up to more than an int holds.
  // Clamping afterwards loses nothing, since exponents that large already mean zero or out of
  // range.
  long long total = positive_exponent ? static_cast<long long>(starting_exponent) + exponent
                                      : static_cast<long long>(starting_exponent) - exponent;
  if (total > INT_MAX) total = INT_MAX;
  if (total < INT_MIN) total = INT_MIN;
  return f64_from_parts(positive, significand, static_cast<int>(total));
}

// Handles an exponent too large for an int. Only a nonzero significand with a positive exponent is
// an error; 0e99999999999 and 1e-99999999999 both give zero with the sign kept. In the zero case
// the remaining digits are eaten so that the cursor stands at the end of the number.
Result<double> Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent) {
  if (!zero_significand && positive_exponent) return std::unexpected(error("number out of range"));
  while (is_digit(peek())) eat();
  return positive ? 0.0 : -0.0;
}

// Scales the significand by a power of ten and applies the sign last, so that a negative zero
// survives.
Result<double> Reader::f64_from_parts(bool positive, std::uint64_t significand, int exponent) {
  double f = static_cast<double>(significand);
  while (true) {
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (exponent != INT_MIN && magnitude < kPow10Count) {
      if (exponent >= 0) {
        f *= kPow10[magnitude];
        if (f == std::numeric_limits<double>::infinity()) return std::unexpected(error("number out of range"));
      } else {
        // Dividing by a positive power is more exact than multiplying by a negative one: powers up
        // to 1e22 are exact as doubles, while 0.1 and the like are not.
        f /= kPow10[magnitude];
      }
      break;
    }
    // Must precede the range test, so that 0e400 is zero and not an error. It also ends the loop
    // once repeated division has brought a tiny value down to zero.
    if (f == 0) break;
    if (exponent >= 0) return std::unexpected(error("number out of range"));
    // One table step reaches only 308 places, so smaller exponents go in stages: 123e-310 is first
    // divided by 1e308, leaving exponent -2, and then by 100.
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// Checks the same grammar as parse_number, with the sign already eaten, but computes no value.
// There is thus no range error: 1e999 can be skipped although reading it fails.
Status Reader::ignore_integer() {
  int c = next();
  if (c == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  int p = peek();
  if (p == '.') return ignore_decimal();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

Status Reader::ignore_decimal() {
  eat();
  bool digit = false;
  while (is_digit(peek())) {
    eat();
    digit = true;
  }
  // A point needs at least one digit after it, as in parse_decimal, though here the end of input
  // is also called an invalid number.
  if (!digit) return std::unexpected(peek_error(std::string(kInvalidNumber)));
  int p = peek();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

Status Reader::ignore_exponent() {
  eat();
  if (peek() == '+' || peek() == '-') eat();
  // next() returns -1 at the end of input, which is no digit, so a missing exponent is refused by
  // the same test.
  if (!is_digit(next())) return std::unexpected(error(std::string(kInvalidNumber)));
  while (is_digit(peek())) eat();
  return {};
}

Status Reader::ignore_value() {
  // Iterative, so that a skipped value of any depth costs no stack: `frames` holds the
  // open containers below the one being read.
  std::string frames;
  // The innermost open container, kept apart from frames, or 0 before the first one is opened. In
  // [1,[2]] the inner bracket pushes the outer one onto frames; closing the inner pops it back.
  char enclosing = 0;
  while (true) {
    int c = skip_ws();
    char frame = 0;
    switch (c) {
      case -1:
        return std::unexpected(peek_error(std::string(kEofWhileParsingValue)));
      case 'n':
        eat();
        if (auto s = parse_ident("ull"); !s) return s;
        break;
      case 't':
        eat();
        if (auto s = parse_ident("rue"); !s) return s;
        break;
      case 'f':
        eat();
        if (auto s = parse_ident("alse"); !s) return s;
        break;
      case '-':
        eat();
        if (auto s = ignore_integer(); !s) return s;
        break;
      case '"':
        eat();
        if (auto s = ignore_str(); !s) return s;
        break;
      case '[':
      case '{':
        if (enclosing != 0) frames.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) return std::unexpected(peek_error("expected value"));
        if (auto s = ignore_integer(); !s) return s;
    }
    // A comma is acceptable only after a finished value, not directly after an opening bracket.
    bool accept_comma = false;
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!frames.empty()) {
      accept_comma = true;
      frame = frames.back();
      frames.pop_back();
    } else {
      return {};
    }
    // Closes as many containers as end at this point, so ]]} is handled without returning to the
    // outer loop. It is left by a comma, by the first member of a container just opened, or by
    // returning when the outermost container closes.
    while (true) {
      int p = skip_ws();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      bool closes = (p == ']' && frame == '[') || (p == '}' && frame == '{');
      if (!closes) {
        if (p < 0) return std::unexpected(peek_error(std::string(frame == '[' ? kEofList : kEofObject)));
        if (accept_comma)
          return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        break;
      }
      eat();
      if (frames.empty()) return {};
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    }
    // In an object the key and colon are consumed here, so that the outer loop starts at a value
    // whichever container it is in.
    if (frame == '{') {
      int p = skip_ws();
      if (p < 0) return std::unexpected(peek_error(std::string(kEofObject)));
      if (p != '"') return std::unexpected(peek_error("key must be a string"));
      eat();
      if (auto s = ignore_str(); !s) return s;
      p = skip_ws();
      if (p < 0) return std::unexpected(peek_error(std::string(kEofObject)));
      if (p != ':') return std::unexpected(peek_error("expected `:`"));
      eat();
    }
    enclosing = frame;
  }
}

// Recurses once per container, and enter() bounds that recursion. Strings go through parse_str and
// numbers through parse_number, so bad UTF-8 and out-of-range numbers are caught here, unlike in
// ignore_value. Reading strings this way may overwrite scratch_ and with it an earlier view.
Status Reader::check_any() {
  int c = skip_ws();
  switch (c) {
    case -1:
      return std::unexpected(peek_error(std::string(kEofWhileParsingValue)));
    case 'n':
      eat();
      return parse_ident("ull");
    case 't':
      eat();
      return parse_ident("rue");
    case 'f':
      eat();
      return parse_ident("alse");
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case '[': {
      // Called while the bracket is still unread, so that a recursion error names the bracket.
      if (auto s = enter(); !s) return s;
      eat();
      bool first = true;
      while (true) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto s = check_any(); !s) return s;
      }
      // The level is given back once the members are done; next_element stopped at the closing
      // bracket without eating it, which is left to end_seq.
      leave();
      return end_seq();
    }
    case '{': {
      if (auto s = enter(); !s) return s;
      eat();
      bool first = true;
      while (true) {
        auto key = next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (auto s = parse_colon(); !s) return s;
        if (auto s = check_any(); !s) return s;
      }
      leave();
      return end_map();
    }
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') eat();
        auto n = parse_number(c != '-');
        if (!n) return std::unexpected(std::move(n.error()));
        return {};
      }
      return std::unexpected(peek_error("expected value"));
  }
}

Result<std::string_view> Reader::hold_value() {
  // White space is skipped before the offset is taken, so the returned text begins at the value
  // itself. It is a view of the raw input with escapes unresolved, and so does not depend on
  // scratch_.
  skip_ws();
  std::size_t start = offset();
  if (auto s = check_any(); !s) return std::unexpected(std::move(s.error()));
  return consumed_since(start);
}

// The caller keeps first, starting it at true for each container, and this method clears it at the
// first element. From then on a comma is required before each further element.
Result<bool> Reader::next_element(bool& first) {
  int c = skip_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) return std::unexpected(peek_error("expected `,` or `]`"));
    first = false;
  } else {
    return std::unexpected(peek_error(std::string(kEofList)));
  }
  // A closing bracket seen here can only follow a comma, since one without a comma has already
  // returned false.
  if (c == ']') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error(std::string(kEofWhileParsingValue)));
  return true;
}

// Works like next_element but also reads the key. The key may lie in scratch_, so it must be used
// or copied before a string value is read.
Result<std::optional<std::string_view>> Reader::next_key(bool& first) {
  int c = skip_ws();
  if (c == '}') return std::optional<std::string_view>();
  if (c == ',' && !first) {
    eat();
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) return std::unexpected(peek_error("expected `,` or `}`"));
    first = false;
  } else {
    return std::unexpected(peek_error(std::string(kEofObject)));
  }
  if (c == '"') {
    eat();
    auto s = parse_str();
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string_view>(*s);
  }
  if (c == '}') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error(std::string(kEofWhileParsingValue)));
  return std::unexpected(peek_error("key must be a string"));
}

Status Reader::parse_colon() {
  int c = skip_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return std::unexpected(peek_error(std::string(kEofObject)));
  return std::unexpected(peek_error("expected `:`"));
}

// Looks past a comma to tell [1,] from an array with more elements than the caller wanted; the
// error is then placed at the byte after the comma.
Status Reader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (skip_ws() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (c < 0) return std::unexpected(peek_error(std::string(kEofList)));
  return std::unexpected(peek_error("trailing characters"));
}

Status Reader::end_fields(std::size_t fields) {
  if (!parsed_value_ || skip_ws() != ',') return end_seq();
  std::size_t length = fields;
  // The caller has already read elements, so next_element must insist on a comma from the start.
  // After two fields of [1,2,3,4] the loop skips 3 and 4, and the reported length is 4.
  bool first = false;
  while (true) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = ignore_value(); !s) return s;
    ++length;
  }
  // The closing bracket is eaten before fix() runs, which places the error at the end of the
  // array.
  eat();
  return std::unexpected(fix(invalid_length(length, "fewer elements in array")));
}

Status Reader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    eat();
    return {};
  }
  // The comma is not eaten, so here the error names the comma itself, unlike in end_seq.
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error(std::string(kEofObject)));
  return std::unexpected(peek_error("trailing characters"));
}

Status Reader::end() {
  if (skip_ws() >= 0) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace vm::json
