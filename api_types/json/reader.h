#pragma once
// The pull reader under every record reader: a byte cursor over one JSON text that knows the
// syntax, the error texts and the error positions the records rely on. Positions are worked
// out only when an error is made, so reading pays nothing for them.
//
// Two kinds of position: `error` names the byte just consumed, `peek_error` the byte about
// to be read. Errors about a value (wrong type, out of range, unknown variant, missing and
// duplicate fields) are made without a position and positioned with `fix` where the value
// ended, after the enclosing container has tried to close.
//
// Every string that is read (keys included) must be valid UTF-8; skipped values are only
// checked for well-formed JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/json/error.h"

namespace vm::json {

// A JSON number as read: a whole number within 64 bits keeps its sign class; a fraction,
// an exponent or a magnitude beyond 64 bits makes it floating point.
struct Number {
  enum class Kind { PosInt, NegInt, Float };
  Kind kind = Kind::PosInt;
  std::uint64_t u = 0;  // PosInt
  std::int64_t i = 0;   // NegInt
  double f = 0;         // Float

  static Number pos(std::uint64_t v) { return {Kind::PosInt, v, 0, 0}; }
  static Number neg(std::int64_t v) { return {Kind::NegInt, 0, v, 0}; }
  static Number flt(double v) { return {Kind::Float, 0, 0, v}; }

  // How an error names it: "integer `5`", "integer `-5`", "floating point `1.5`".
  std::string describe() const;

  bool operator==(const Number&) const = default;
};

inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";

class Reader {
 public:
  explicit Reader(std::string_view input)
      : begin_(input.data()), pos_(input.data()), end_(input.data() + input.size()) {}
  // The input is the text of a value already parsed (a command's argument, a Value written
  // out), and errors are worded as a reader of parsed values words them: see `end_fields`.
  void read_as_parsed_value() { parsed_value_ = true; }
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips JSON white space (space, tab, line feed, carriage return) and returns the next
  // byte, or -1 at the end of the input.
  int skip_ws() {
    while (pos_ < end_) {
      char c = *pos_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  int peek() const { return pos_ < end_ ? static_cast<unsigned char>(*pos_) : -1; }
  void eat() { ++pos_; }
  int next() { return pos_ < end_ ? static_cast<unsigned char>(*pos_++) : -1; }
  std::size_t offset() const { return static_cast<std::size_t>(pos_ - begin_); }
  std::string_view consumed_since(std::size_t start) const {
    return {begin_ + start, static_cast<std::size_t>(pos_ - begin_) - start};
  }

  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  Error fix(Error e) const { return e.has_position() ? std::move(e) : error(e.message()); }
  // The invalid-type error for the value that starts here, which is read as far as needed
  // to name it ("null", "boolean `true`", "integer `7`", "string \"x\"", "sequence", "map").
  Error peek_invalid_type(std::string_view expected);

  // Counts one nesting level before a '[' or '{' is eaten; the 128th open level fails with
  // "recursion limit exceeded". Skipped values do not count.
  Status enter() {
    if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
    return {};
  }
  void leave() { ++remaining_depth_; }

  // The rest of a literal whose first byte was eaten ("ull" of null).
  Status parse_ident(std::string_view rest);
  // The text of a string whose opening quote was eaten, escapes resolved. The view lasts
  // until the next string is read.
  Result<std::string_view> parse_str();
  // A number whose sign, if any, was eaten.
  Result<Number> parse_number(bool positive);
  // A run of at most 19 digits that is a whole number no greater than `max` (no fraction, no
  // exponent, no leading zero): consumed and returned. Anything else is left where it is
  // for `parse_number`, which also reports what is wrong with it.
  bool parse_small_uint(std::uint64_t max, std::uint64_t& out) {
    const char* p = pos_;
    if (p == end_) return false;
    unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (d > 9) return false;
    std::uint64_t v = d;
    ++p;
    int digits = 1;
    if (d != 0) {
      while (p < end_ && (d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0')) <= 9) {
        if (++digits > 19) return false;
        v = v * 10 + d;
        ++p;
      }
    }
    if (p < end_ && (*p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9'))) return false;
    if (v > max) return false;
    pos_ = p;
    out = v;
    return true;
  }
  // A value of any kind, read and dropped, nesting not counted.
  Status ignore_value();
  // A value of any kind read for later: it is checked (strings as UTF-8, nesting counted) as
  // if it were read in place, and its text is returned for a second reader.
  Result<std::string_view> hold_value();

  // The members of a container whose opening bracket was eaten. `next_element` tells
  // whether an element follows (the reader then stands at it); `next_key` gives the next key
  // (its value follows after `parse_colon`), or nothing at the closing brace. Neither eats
  // the closing bracket: `end_seq` / `end_map` do, and refuse what else stands there.
  Result<bool> next_element(bool& first);
  Result<std::optional<std::string_view>> next_key(bool& first);
  Status parse_colon();
  Status end_seq();
  Status end_map();
  // `end_seq` after the array form of a record or tagged enum whose `fields` values were
  // read. Values beyond them are "trailing characters" in a text; in a parsed value they
  // are "invalid length {n}, expected fewer elements in array", {n} the array's length.
  Status end_fields(std::size_t fields);

  // At the top: only white space may follow the value.
  Status end();

 private:
  Status parse_escape();
  Status parse_unicode_escape();
  Result<std::uint16_t> decode_hex_escape();
  Status ignore_str();
  Status ignore_escape();
  Status ignore_integer();
  Status ignore_decimal();
  Status ignore_exponent();
  Result<Number> finish_number(bool positive, std::uint64_t significand);
  Result<double> parse_long_integer(bool positive, std::uint64_t significand);
  Result<double> parse_decimal(bool positive, std::uint64_t significand, int exponent_before_point);
  Result<double> parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent);
  Result<double> parse_exponent(bool positive, std::uint64_t significand, int starting_exponent);
  Result<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent);
  Result<double> f64_from_parts(bool positive, std::uint64_t significand, int exponent);
  Status check_any();
  Error error_at(std::size_t index, std::string message) const;

  const char* begin_;
  const char* pos_;
  const char* end_;
  int remaining_depth_ = 128;
  bool parsed_value_ = false;
  std::string scratch_;
};

}  // namespace vm::json
