#pragma once
// The compact writer: no white space anywhere, commas placed by the writer itself. Strings
// escape only the quote, the backslash and control characters below 0x20 (short forms for
// \b \t \n \f \r, "\u00XX" in lower-case hex for the others); everything else, non-ASCII
// included, is written as it is.
#include <cstdint>
#include <string>
#include <string_view>

namespace vm::json {

class Writer {
 public:
  // Room for a service request's body at once (a few hundred bytes) rather than grown to it.
  Writer() { out_.reserve(512); }

  void null_value() { value_text("null"); }
  void bool_value(bool v) { value_text(v ? "true" : "false"); }
  void int_value(std::int64_t v);
  void uint_value(std::uint64_t v);
  void double_value(double v);  // null when not finite
  void string_value(std::string_view text);

  void begin_object() { open('{'); }
  void key(std::string_view name);
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
  }
  void value_text(std::string_view text) {
    separate();
    out_.append(text);
    comma_ = true;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    comma_ = true;
  }
  void append_quoted(std::string_view text);

  std::string out_;
  bool comma_ = false;
};

}  // namespace vm::json
