#pragma once
// Buffers for key material and other secrets. Every copy is wiped (secure_wipe) when it
// is dropped or moved from, on failure paths too. Copies are explicit (clone()), so a key
// is never duplicated by accident.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vm {

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot remove.
void secure_wipe(void* p, std::size_t n);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  SecretBytes(const std::uint8_t* data, std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> data) : SecretBytes(data.data(), data.size()) {}
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(data(), size()); }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }

  // Constant-time comparison.
  bool equals(std::span<const std::uint8_t> other) const;

 private:
  void wipe_and_free();
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// A secret text (a password, a refresh token, a recovery-key text). Same wiping rules.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  // Takes the text over and wipes the caller's buffer.
  static SecretString adopt(std::string& text);
  ~SecretString();

  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  SecretString clone() const { return SecretString(view()); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  SecretBytes bytes_;
};

// Wipes a std::string's whole buffer (capacity, not only size) and empties it.
void wipe_string(std::string& s);

}  // namespace vm
