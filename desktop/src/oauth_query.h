#pragma once
// Query values of the OAuth sign-ins in the application/x-www-form-urlencoded form of the
// WHATWG URL standard: what goes into an authorization address, and what comes back in the
// browser's redirect.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vm::desktop {

// ASCII letters, digits and * - . _ stay; a space becomes "+"; every other byte "%XX" with
// upper-case hexadecimal digits ("/" -> %2F, "~" -> %7E).
std::string encode_query_value(std::string_view text);
// "+" becomes a space and "%" with two hexadecimal digits that byte; everything else stays
// (a "%" without two digits too). Bytes that are not UTF-8 become U+FFFD.
std::string decode_query_value(std::string_view text);

// A form body (application/x-www-form-urlencoded) of the pairs in their order.
std::string encode_form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace vm::desktop
