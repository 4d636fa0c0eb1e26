#include "api_types/secret_text.h"

namespace vm {

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

void SecretText::wipe(std::string& text) noexcept {
  // Bytes past size() may still hold an earlier, longer value, so the whole buffer goes.
  // The volatile stores cannot be dropped as dead writes.
  text.resize(text.capacity());
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace vm
