#pragma once
// Texts of floating-point numbers, both from the shortest digits that read back to the same
// value: the positional form that error messages show ("1000.0", "0.0000001", "-0.0") and
// the JSON form the writer emits ("1000.0", "1e-7", "1.5e300").
#include <string>

namespace vm::json::detail {

// Positional, never an exponent, always with a decimal point: 12 gives "12.0".
std::string float_display(double value);
// JSON text: positional for 1e-5 <= |v| < 1e16, else "d.ddde±x"; "null" when not finite.
std::string float_json(double value);

}  // namespace vm::json::detail
