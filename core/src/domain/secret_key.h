#pragma once
// A 32-byte key (the data-encryption key, a sub-key, a password or recovery key, a wrapping
// key). It lives inline, is wiped when dropped or moved from, and is copied only through
// clone(), so key material is never duplicated by accident.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vm {

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  // All zero bytes: a slot to be filled.
  SecretKey() = default;
  // Nothing unless `bytes` is exactly 32 bytes long.
  static std::optional<SecretKey> from_bytes(std::span<const std::uint8_t> bytes);

  ~SecretKey();
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  SecretKey clone() const;

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kSize; }
  std::span<const std::uint8_t, kSize> span() const { return bytes_; }
  std::span<std::uint8_t, kSize> span() { return bytes_; }

  // Constant-time comparison.
  bool equals(std::span<const std::uint8_t> other) const;
  bool operator==(const SecretKey& other) const { return equals(other.span()); }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace vm
