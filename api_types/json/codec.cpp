/*
 * Reads the scalar JSON values that the codec templates share: strings, booleans, integers,
 * identifiers and date-times. Each routine skips white space, looks at the next character without
 * taking it, and reports end of input or a wrong type before consuming anything. The integer
 * readers try a quick path for small unsigned numbers and fall back to the full number parser,
 * which also supplies the error texts. Identifiers and date-times are read as strings first and
 * then parsed.
 */
#include "api_types/json/codec.h"

namespace vm::json {
namespace detail {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The number at the reader, or the invalid-type error for whatever stands there instead.
Result<Number> read_number(Reader& r, std::string_view width) {
  int c = r.skip_ws();
  if (c < 0) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
  // The minus sign is consumed here and its meaning passed on as false; for a positive number the
  // first digit is left for parse_number. A leading plus is no digit and ends as a type error.
  if (c == '-') {
    r.eat();
    return r.parse_number(false);
  }
  if (!is_digit(c)) return std::unexpected(r.peek_invalid_type(width));
  return r.parse_number(true);
}

}  // namespace

Result<std::string_view> read_string_value(Reader& r, std::string_view expected) {
  int c = r.skip_ws();
  if (c < 0) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
  if (c != '"') return std::unexpected(r.peek_invalid_type(expected));
  r.eat();
  return r.parse_str();
}

Result<bool> read_bool(Reader& r) {
  int c = r.skip_ws();
  if (c < 0) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
  if (c != 't' && c != 'f') return std::unexpected(r.peek_invalid_type("a boolean"));
  r.eat();
  // The first letter is already taken, so only the rest of the word is matched.
  if (auto s = r.parse_ident(c == 't' ? "rue" : "alse"); !s) return std::unexpected(std::move(s.error()));
  return c == 't';
}

Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view width) {
  std::uint64_t small = 0;
  // A false result must leave the number unread, because read_number starts again from the same
  // place. At end of input the quick path is skipped and read_number makes the error.
  if (r.skip_ws() >= 0 && r.parse_small_uint(max, small)) return small;
  auto n = read_number(r, width);
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->kind == Number::Kind::PosInt && n->u <= max) return n->u;
  // With a maximum of 255, 1.0 is an invalid type, whereas 256 and -1 fall through to invalid
  // value.
  if (n->kind == Number::Kind::Float) return std::unexpected(r.fix(invalid_type(n->describe(), width)));
  return std::unexpected(r.fix(invalid_value(n->describe(), width)));
}

Result<std::int64_t> read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view width) {
  std::uint64_t small = 0;
  if (r.skip_ws() >= 0 && r.parse_small_uint(static_cast<std::uint64_t>(max), small))
    return static_cast<std::int64_t>(small);
  auto n = read_number(r, width);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::PosInt:
      if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
      break;
    // For an i8, -128 is returned, while -129 leaves the switch and becomes an invalid value.
    case Number::Kind::NegInt:
      if (n->i >= min) return n->i;
      break;
    case Number::Kind::Float:
      return std::unexpected(r.fix(invalid_type(n->describe(), width)));
  }
  return std::unexpected(r.fix(invalid_value(n->describe(), width)));
}

}  // namespace detail

Result<Uuid> Codec<Uuid>::read(Reader& r) {
  auto s = detail::read_string_value(r, "a UUID string");
  if (!s) return std::unexpected(std::move(s.error()));
  auto id = Uuid::parse(*s);
  if (!id) return std::unexpected(r.error("UUID parsing failed: " + id.error()));
  return *id;
}

Result<DateTime> Codec<DateTime>::read(Reader& r) {
  auto s = detail::read_string_value(r, "an RFC 3339 formatted date and time string");
  if (!s) return std::unexpected(std::move(s.error()));
  auto t = DateTime::parse_rfc3339(*s);
  if (!t) return std::unexpected(r.error(std::move(t.error())));
  return *t;
}

}  // namespace vm::json
