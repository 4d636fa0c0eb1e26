#pragma once
// HTTP compares header names, schemes and hosts without regard to case, and in ASCII only:
// bytes above 0x7F are kept as they are.
#include <string>
#include <string_view>

namespace vm::http {

inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vm::http
