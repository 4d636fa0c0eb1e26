#pragma once
// A text as error messages and log fields show it: between double quotes, with quotes and
// backslashes escaped, tab, carriage return, line feed and NUL as \t \r \n \0 and the other
// control characters as \u{hex}. Everything else, non-ASCII text included, is kept.
#include <string>
#include <string_view>

namespace vm {

std::string debug_quoted(std::string_view text);

}  // namespace vm
