#include "domain/secret.h"

#include <string.h>

#include <cstring>

namespace vm {

// glibc's explicit_bzero clears as fast as memset, which the compiler may not drop;
// OPENSSL_cleanse stores eight bytes at a time, and the HTTP client wipes every block
// libcurl frees, several a request.
void secure_wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

SecretBytes::SecretBytes(const std::uint8_t* data, std::size_t size) : SecretBytes(size) {
  if (size) std::memcpy(data_.get(), data, size);
}

SecretBytes::~SecretBytes() { wipe_and_free(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe_and_free();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

bool SecretBytes::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != size_) return false;
  return size_ == 0 || CRYPTO_memcmp(data_.get(), other.data(), size_) == 0;
}

void SecretBytes::wipe_and_free() {
  secure_wipe(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

SecretString::SecretString(std::string_view text)
    : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}

SecretString SecretString::adopt(std::string& text) {
  SecretString s(text);
  wipe_string(text);
  return s;
}

SecretString::~SecretString() = default;
SecretString::SecretString(SecretString&& other) noexcept = default;
SecretString& SecretString::operator=(SecretString&& other) noexcept = default;

void wipe_string(std::string& s) {
  // Wipe the whole buffer, including the part past size() that an earlier, longer value
  // may have used.
  s.resize(s.capacity());
  secure_wipe(s.data(), s.size());
  s.clear();
}

}  // namespace vm
