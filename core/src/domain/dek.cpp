/*
 * Makes, derives, wraps and unwraps 32-byte keys without keeping any state. For a password, a salt
 * from generate_salt or parse_salt goes into derive_password_key, whose result serves wrap_dek and
 * unwrap_dek as the wrapping key. An open DEK then goes through derive_keys, which gives one key
 * for each use. The errors built here are all Internal.
 */
#include "domain/dek.h"

#include <argon2.h>

#include <array>

#include "api_types/base64.h"
#include "domain/hash.h"
#include "domain/random.h"

namespace vm {
namespace {

// The passes, memory and lanes all shape the derived key. A stored copy records its salt but not
// these values, so changing one would keep existing password copies from opening.
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kSaltBytes = 16;
// These limits count characters of the salt text, not decoded bytes.
constexpr std::size_t kSaltMin = 4;
constexpr std::size_t kSaltMax = 64;

bool is_salt_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '.' || c == '-';
}

// The whole UTF-8 character starting at `pos`, for the error text.
std::string_view character_at(std::string_view text, std::size_t pos) {
  // Takes in the UTF-8 continuation bytes (10xxxxxx), so the error text never holds half a
  // character: for "é", bytes C3 A9, both are returned.
  std::size_t end = pos + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(pos, end - pos);
}

}  // namespace

SecretKey generate_key() {
  SecretKey key;
  fill_os_random(key.span());
  return key;
}

std::string generate_salt() {
  std::array<std::uint8_t, kSaltBytes> raw;
  fill_os_random(raw);
  // 16 bytes encode to 24 characters ending in "==", and trimming leaves 22. The padding has to go
  // because parse_salt refuses '='.
  std::string text = base64_encode(raw);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

StorageError storage_error_from_password_hash(std::string_view parser_text) {
  return StorageError::internal("Password hash error: " + std::string(parser_text));
}

StorageError key_derivation_failed(ErrorSource argon2_error) {
  return StorageError::internal("Key derivation failed", std::move(argon2_error));
}

StorageResult<std::string> parse_salt(std::string_view text) {
  if (text.size() < kSaltMin) return std::unexpected(storage_error_from_password_hash("salt invalid: value to short"));
  if (text.size() > kSaltMax) return std::unexpected(storage_error_from_password_hash("salt invalid: value to long"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_salt_char(static_cast<unsigned char>(text[i])))
      return std::unexpected(storage_error_from_password_hash("salt invalid: contains invalid character: '" +
                                                              std::string(character_at(text, i)) + "'"));
  }
  return std::string(text);
}

StorageResult<SecretKey> derive_password_key(std::string_view password, std::string_view salt) {
  SecretKey key;
  // The characters of the salt are hashed as they stand, without Base64 decoding. Argon2 itself
  // wants at least 8 bytes of salt, so a text of 4 to 7 characters passes parse_salt and fails
  // here.
  int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(), password.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return std::unexpected(key_derivation_failed(make_cause("Argon2", argon2_error_message(rc))));
  return key;
}

StorageResult<DerivedKeys> derive_keys(const SecretKey& dek) {
  // A failure drops the keys already derived, and dropping wipes them.
  auto derive = [&](std::string_view info, std::string_view name) -> StorageResult<SecretKey> {
    auto key = hkdf_sha256(dek.span(), info);
    if (!key)
      return std::unexpected(
          StorageError::internal("HKDF expand failed for " + std::string(name) + ": " + key.error()));
    return std::move(*key);
  };
  // The labels alone set the three keys apart. Changing one changes its key, and whatever was
  // encrypted under the old key no longer opens.
  auto content = derive("vaultmere-content-v1", "content key");
  if (!content) return std::unexpected(std::move(content.error()));
  auto metadata = derive("vaultmere-metadata-v1", "metadata key");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto index = derive("vaultmere-index-v1", "index key");
  if (!index) return std::unexpected(std::move(index.error()));
  return DerivedKeys{std::move(*content), std::move(*metadata), std::move(*index)};
}

StorageResult<EncryptedData> wrap_dek(const SecretKey& dek, std::span<const std::uint8_t> wrapping_key) {
  return encrypt_bytes(dek.span(), wrapping_key);
}

StorageResult<SecretKey> unwrap_dek(std::span<const std::uint8_t> wrapping_key, const EncryptedData& wrapped) {
  auto encryptor = Encryptor::create(wrapping_key);
  if (!encryptor) return std::unexpected(std::move(encryptor.error()));
  auto plain = encryptor->decrypt_secret(wrapped);
  if (!plain) return std::unexpected(std::move(plain.error()));
  // A ciphertext can decrypt correctly and still not hold a key; a plaintext of 16 bytes, say, is
  // refused here.
  auto dek = SecretKey::from_bytes(plain->span());
  if (!dek)
    return std::unexpected(
        StorageError::internal("Unwrapped key has " + std::to_string(plain->size()) + " bytes, expected 32"));
  return std::move(*dek);
}

// The device key is used directly, with no derivation, so it must have a length that
// Encryptor::create accepts.
StorageResult<SecretKey> unwrap_dek_with_device_key(std::span<const std::uint8_t> device_key,
                                                    const EncryptedData& wrapped) {
  return unwrap_dek(device_key, wrapped);
}

}  // namespace vm
