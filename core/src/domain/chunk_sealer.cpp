/*
 * Seals a chunk by computing its nonce from the plaintext and then encrypting with that nonce,
 * under two keys that create prepares once. seal copies its input into a larger buffer and hands
 * it to seal_in_place, so both give the same ciphertext.
 */
#include "domain/chunk_sealer.h"

#include <algorithm>
#include <string>

#include "domain/hash.h"

namespace vm {

StorageResult<ChunkSealer> ChunkSealer::create(const SecretKey& dek) {
  auto nonce_key = hkdf_sha256(dek.span(), kChunkNonceInfo);
  if (!nonce_key)
    return std::unexpected(StorageError::internal("HKDF expand failed for chunk nonce key: " + nonce_key.error()));
  auto encryptor = Encryptor::create(dek.span());
  if (!encryptor) return std::unexpected(std::move(encryptor.error()));
  return ChunkSealer(std::move(*nonce_key), std::move(*encryptor));
}

ChunkNonce ChunkSealer::nonce_for(std::span<const std::uint8_t> compressed) const {
  Digest mac = hmac_sha256(nonce_key_.span(), compressed);
  ChunkNonce nonce;
  std::copy_n(mac.begin(), nonce.size(), nonce.begin());
  return nonce;
}

StorageResult<ChunkNonce> ChunkSealer::seal_in_place(std::span<std::uint8_t> buffer, std::size_t size) const {
  // Comes first because first(size) below is undefined when size exceeds the buffer. A chunk of
  // 100 bytes needs a buffer of 116.
  if (buffer.size() < size + kTagSize)
    return std::unexpected(StorageError::internal("Encryption failed", make_cause("AeadError", "no room for the tag")));
  // Must precede the encryption, which overwrites the plaintext that the nonce is computed from.
  ChunkNonce nonce = nonce_for(buffer.first(size));
  if (auto sealed = encryptor_.encrypt_in_place(buffer, size, nonce); !sealed)
    return std::unexpected(std::move(sealed.error()));
  return nonce;
}

StorageResult<EncryptedData> ChunkSealer::seal(std::span<const std::uint8_t> compressed) const {
  // The extra bytes at the end are room for the tag, so an empty chunk still gives 16 bytes.
  Bytes out(compressed.size() + kTagSize);
  std::copy(compressed.begin(), compressed.end(), out.begin());
  auto nonce = seal_in_place(out, compressed.size());
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  return EncryptedData{Bytes(nonce->begin(), nonce->end()), std::move(out)};
}

}  // namespace vm
