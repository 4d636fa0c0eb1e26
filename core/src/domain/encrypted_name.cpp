/*
 * Turns a text into a ciphertext, its nonce and a keyed hash of the plaintext, and turns the
 * ciphertext back into text. The one-shot path sets the cipher up again for each call, while the
 * sealer prepares it once and reuses it. Both compute the index through the same function, so
 * equal texts under one index key match whichever path wrote them.
 */
#include "domain/encrypted_name.h"

#include <algorithm>

#include "domain/random.h"
#include "domain/utf8.h"

namespace vm {

StorageResult<EncryptedName> encrypt_name(std::string_view text, const SecretKey& metadata_key,
                                          const SecretKey& index_key) {
  auto sealed = encrypt_bytes(as_bytes(text), metadata_key.span());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  Digest index = compute_blind_index(text, index_key);
  return EncryptedName{std::move(sealed->ciphertext), std::move(sealed->nonce), Bytes(index.begin(), index.end())};
}

Digest compute_blind_index(std::string_view text, const SecretKey& index_key) {
  return hmac_sha256(index_key.span(), as_bytes(text));
}

StorageResult<NameSealer> NameSealer::create(const SecretKey& metadata_key, const SecretKey& index_key) {
  auto names = Encryptor::create(metadata_key.span());
  if (!names) return std::unexpected(std::move(names.error()));
  return NameSealer(std::move(*names), std::make_shared<const SecretKey>(index_key.clone()));
}

StorageResult<EncryptedName> NameSealer::seal(std::string_view text) const {
  // A name's nonce comes from the operating system's generator, as encrypt_name's does.
  Bytes nonce(kNonceSize);
  fill_os_random(nonce);
  // The text goes to the front and 16 bytes stay free behind it for the tag: a 5-byte name takes a
  // 21-byte buffer and is encrypted where it lies.
  Bytes ciphertext(text.size() + kTagSize);
  std::copy(text.begin(), text.end(), ciphertext.begin());
  if (auto sealed = names_.encrypt_in_place(ciphertext, text.size(), nonce); !sealed)
    return std::unexpected(std::move(sealed.error()));
  Digest index = compute_blind_index(text, *index_key_);
  return EncryptedName{std::move(ciphertext), std::move(nonce), Bytes(index.begin(), index.end())};
}

StorageResult<std::string> decrypt_to_string(std::span<const std::uint8_t> ciphertext,
                                             std::span<const std::uint8_t> nonce, const SecretKey& metadata_key) {
  auto plain = decrypt_bytes(ciphertext, nonce, metadata_key.span());
  if (!plain) return std::unexpected(std::move(plain.error()));
  std::string text(plain->begin(), plain->end());
  // A tag that verifies shows only that these are the bytes once encrypted, not that they were
  // UTF-8, so the text is still checked here.
  if (auto why = utf8_error(text))
    return std::unexpected(StorageError::internal("Decrypted file path is not valid UTF-8: " + *why));
  return text;
}

}  // namespace vm
