#pragma once
// A secret held inside a record (a password, a token, a storage credential): the text is
// overwritten with zeros when the value is dropped, moved from or assigned over. Unlike the
// core's SecretString it is copyable and comparable, because records are plain values; every
// copy wipes itself. It has no stream output, so a record never prints it by accident.
#include <cstddef>
#include <string>
#include <string_view>

namespace vm {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe(text_); }

  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

  // Overwrites a string's whole buffer (its capacity, not only its size) and empties it.
  static void wipe(std::string& text) noexcept;

 private:
  std::string text_;
};

}  // namespace vm
