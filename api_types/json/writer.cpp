/*
 * Appends JSON tokens to one growing string, with comma_ remembering whether the next token needs
 * a comma before it. A finished value sets it and a key clears it, so calls must come in document
 * order, with a key before each member's value.
 */
#include "api_types/json/writer.h"

#include <charconv>

#include "api_types/json/float_text.h"

namespace vm::json {

namespace {

template <class I>
void append_integer(std::string& out, I v) {
  // The longest 64-bit integers take 20 characters, such as -9223372036854775808, so to_chars has
  // room and its error code needs no look.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void Writer::int_value(std::int64_t v) {
  separate();
  append_integer(out_, v);
  comma_ = true;
}

void Writer::uint_value(std::uint64_t v) {
  separate();
  append_integer(out_, v);
  comma_ = true;
}

void Writer::double_value(double v) { value_text(detail::float_json(v)); }

void Writer::string_value(std::string_view text) {
  separate();
  append_quoted(text);
  comma_ = true;
}

void Writer::key(std::string_view name) {
  separate();
  append_quoted(name);
  out_.push_back(':');
  comma_ = false;
}

void Writer::append_quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up cannot compare as negative and be escaped as control
    // characters.
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default:
        out_ += "\\u00";
        out_.push_back(hex[c >> 4]);
        out_.push_back(hex[c & 0xF]);
    }
  }
  out_.append(text.data() + run, text.size() - run);
  out_.push_back('"');
}

}  // namespace vm::json
