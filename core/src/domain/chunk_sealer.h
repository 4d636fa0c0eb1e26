#pragma once
// The sealing of chunk objects. A chunk's nonce is not drawn but derived from the bytes it
// encrypts: the first 12 bytes of HMAC-SHA256, under a key derived from the data-encryption
// key (HKDF-SHA256, info "vaultmere-chunk-nonce-v1"), over the compressed chunk. Two writers
// of one chunk (two computers, two processes) then write the very same object, so whichever
// nonce the service ends up recording opens it; and two different byte sequences (another
// compressor version) get different nonces, so no nonce serves two plaintexts under one key.
// Objects sealed before under random nonces keep the nonces their records hold.
//
// One sealer is made per job and shared by its files; it holds the nonce key, wiped when
// dropped, and the prepared cipher. Safe to use from any number of threads at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "domain/encryption.h"
#include "domain/secret_key.h"

namespace vm {

inline constexpr std::string_view kChunkNonceInfo = "vaultmere-chunk-nonce-v1";

using ChunkNonce = std::array<std::uint8_t, kNonceSize>;

class ChunkSealer {
 public:
  // Errors: "HKDF expand failed for chunk nonce key: {}"; those of Encryptor::create.
  static StorageResult<ChunkSealer> create(const SecretKey& dek);

  // The nonce of `compressed`.
  ChunkNonce nonce_for(std::span<const std::uint8_t> compressed) const;

  // The first `size` bytes of `buffer` (the compressed chunk) become the ciphertext with its
  // tag after them; `buffer` holds at least size + 16 bytes. The nonce used.
  StorageResult<ChunkNonce> seal_in_place(std::span<std::uint8_t> buffer, std::size_t size) const;
  // The same into a new buffer.
  StorageResult<EncryptedData> seal(std::span<const std::uint8_t> compressed) const;

  // Opens what seal gave, as a restore does with the recorded nonce.
  const Encryptor& encryptor() const { return encryptor_; }

 private:
  ChunkSealer(SecretKey nonce_key, Encryptor encryptor)
      : nonce_key_(std::move(nonce_key)), encryptor_(std::move(encryptor)) {}

  SecretKey nonce_key_;
  Encryptor encryptor_;
};

}  // namespace vm
