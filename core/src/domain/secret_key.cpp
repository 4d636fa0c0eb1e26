/*
 * Keeps a fixed-size key in an inline array, so moving has to copy the bytes and then wipe the
 * source, which is left all zero.
 */
#include "domain/secret_key.h"

#include <openssl/crypto.h>

#include <cstring>

#include "domain/secret.h"

namespace vm {

std::optional<SecretKey> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  SecretKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), kSize);
  return key;
}

SecretKey::~SecretKey() { secure_wipe(bytes_.data(), kSize); }

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { secure_wipe(other.bytes_.data(), kSize); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this check, assigning a key to itself would wipe it.
  if (this != &other) {
    bytes_ = other.bytes_;
    secure_wipe(other.bytes_.data(), kSize);
  }
  return *this;
}

SecretKey SecretKey::clone() const {
  SecretKey copy;
  copy.bytes_ = bytes_;
  return copy;
}

bool SecretKey::equals(std::span<const std::uint8_t> other) const {
  // The length test comes first because CRYPTO_memcmp reads kSize bytes from both sides.
  return other.size() == kSize && CRYPTO_memcmp(bytes_.data(), other.data(), kSize) == 0;
}

}  // namespace vm
