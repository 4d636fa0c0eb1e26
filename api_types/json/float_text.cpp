/*
 * Turns a double into text by first splitting it into sign, shortest digits and decimal point
 * position, then placing the point or an exponent. Both public functions deal with non-finite
 * values before the split, which relies on finding an exponent in the text.
 */
#include "api_types/json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vm::json::detail {
namespace {

// The shortest decimal digits of a finite value and the position of the decimal point
// relative to them: value = 0.DIGITS x 10^point.
struct Shortest {
  bool negative = false;
  std::string digits;
  int point = 0;
};

Shortest shortest(double value) {
  char buf[64];
  // Without a precision argument, to_chars yields the fewest digits that read back to the same
  // value.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Shortest s;
  if (!text.empty() && text.front() == '-') {
    s.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') s.digits.push_back(c);
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // Scientific text has one digit before its point, hence the added 1: 1250 is "1.25e+03", giving
  // digits "125" and point 4, or 0.125 x 10^4.
  s.point = exponent + 1;
  return s;
}

}  // namespace

std::string float_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  Shortest s = shortest(value);
  std::string out = s.negative ? "-" : "";
  int n = static_cast<int>(s.digits.size());
  // 0.00125 has digits "125" and point -2, so two zeros follow "0." before the digits.
  if (s.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.point), '0');
    out += s.digits;
  } else if (s.point >= n) {
    out += s.digits;
    out.append(static_cast<std::size_t>(s.point - n), '0');
    out += ".0";
  } else {
    out += s.digits.substr(0, static_cast<std::size_t>(s.point));
    out += '.';
    out += s.digits.substr(static_cast<std::size_t>(s.point));
  }
  return out;
}

std::string float_json(double value) {
  if (!std::isfinite(value)) return "null";
  Shortest s = shortest(value);
  std::string out = s.negative ? "-" : "";
  int n = static_cast<int>(s.digits.size());
  int k = s.point - n;  // exponent of the last digit
  int kk = s.point;
  if (value == 0) return out + "0.0";
  // 1e15 has point 16 and is written out in full; 1e16 has point 17 and becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out += s.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += s.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += s.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += s.digits;
  } else {
    out += s.digits[0];
    if (n > 1) {
      out += '.';
      out += s.digits.substr(1);
    }
    out += 'e';
    // Undoes the shift made in shortest, since one digit now stands before the point: 1.5e300 has
    // point 301 and prints exponent 300.
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace vm::json::detail
