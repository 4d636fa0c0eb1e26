#pragma once
// AES-256-GCM, the one cipher of the client: chunks, names and records, wrapped keys and
// storage credentials. 12-byte random nonces (never counters), except for chunks, whose
// nonce is derived from their bytes (chunk_sealer.h); no associated data, the 16-byte tag
// appended to the ciphertext. Every failure is an Internal StorageError; a
// failed tag check reads "Encryption failed", the same text as a failed encryption.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "api_types/encrypted_data.h"
#include "base/bytes.h"
#include "base/result.h"
#include "domain/secret.h"

namespace vm {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// One encryption: the nonce used and the ciphertext with its tag (plaintext length + 16).
struct EncryptedData {
  Bytes nonce;
  Bytes ciphertext;

  // Both fields in standard Base64 with "=" fill; algorithm Aes256Gcm.
  Base64EncryptedData to_base64() const;
  // Canonical standard Base64 only. The nonce is decoded first; its length is examined
  // only when decrypting. Errors: "failed to decode base64 nonce" / "... ciphertext", with
  // the decoder's text as source.
  static StorageResult<EncryptedData> from_base64(const Base64EncryptedData& wire);

  bool operator==(const EncryptedData&) const = default;
};

// The cipher prepared once from a 32-byte key, for many encryptions under that key (the
// chunks of a backup or restore). Immutable; copies share the prepared key; safe to use
// from any number of threads at once.
class Encryptor {
 public:
  // "Invalid key length" unless `key` is 32 bytes.
  static StorageResult<Encryptor> create(std::span<const std::uint8_t> key);

  // With a fresh nonce from the calling thread's generator.
  StorageResult<EncryptedData> encrypt(std::span<const std::uint8_t> plaintext) const;
  // The same in place: the first `plaintext_size` bytes of `buffer` become the ciphertext and
  // the tag follows them, so `buffer` holds at least plaintext_size + 16 bytes. The nonce.
  StorageResult<Bytes> encrypt_in_place(std::span<std::uint8_t> buffer, std::size_t plaintext_size) const;
  // The same under `nonce` (12 bytes), which must never serve another plaintext under this key.
  StorageResult<void> encrypt_in_place(std::span<std::uint8_t> buffer, std::size_t plaintext_size,
                                       std::span<const std::uint8_t> nonce) const;
  // "Encryption failed" when the tag does not verify (other key, changed nonce or bytes,
  // a ciphertext too short to hold a tag); "Invalid nonce length: ..." for a nonce that is
  // not 12 bytes. No plaintext is returned on failure.
  StorageResult<Bytes> decrypt(const EncryptedData& data) const;
  // As decrypt, over the ciphertext's own bytes: on success `data` holds the plaintext (its
  // room kept for the next use), on failure nothing readable.
  StorageResult<void> decrypt_in_place(std::span<const std::uint8_t> nonce, Bytes& data) const;
  // The same over a span: its first n bytes (the result) become the plaintext.
  StorageResult<std::size_t> decrypt_in_place(std::span<const std::uint8_t> nonce, std::span<std::uint8_t> data) const;
  // As decrypt, for plaintexts that are themselves secrets (keys, credentials).
  StorageResult<SecretBytes> decrypt_secret(const EncryptedData& data) const;

 private:
  struct Prepared;
  explicit Encryptor(std::shared_ptr<const Prepared> prepared) : prepared_(std::move(prepared)) {}
  StorageResult<EncryptedData> seal(std::span<const std::uint8_t> plaintext, Bytes nonce) const;
  StorageResult<void> open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext,
                           std::span<std::uint8_t> out) const;

  std::shared_ptr<const Prepared> prepared_;
};

// Stateless forms for small values: the key is set up on every call and the nonce comes
// straight from the operating system's generator. Errors: "Invalid key length",
// "Encryption failed" (and the nonce-length error of Encryptor::decrypt).
StorageResult<EncryptedData> encrypt_bytes(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key);
StorageResult<Bytes> decrypt_bytes(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> key);

}  // namespace vm
