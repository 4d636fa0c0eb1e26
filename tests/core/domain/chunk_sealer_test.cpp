#include "domain/chunk_sealer.h"

#include <gtest/gtest.h>

#include "support/files/bytes.h"

namespace vm {
namespace {

using test::bytes_of;
using test::counting_bytes;
using test::from_hex;

SecretKey sealer_test_dek(std::uint8_t first = 0) { return *SecretKey::from_bytes(counting_bytes(32, first)); }

// Nonces and ciphertext computed with Python (hmac, hashlib, cryptography's AESGCM) under
// the key 00..1f: HKDF-SHA256 without salt, info "vaultmere-chunk-nonce-v1", then the first
// 12 bytes of HMAC-SHA256 over the bytes. Every computer derives the same nonce.
TEST(ChunkSealer, DerivesTheNonceEveryWriterDerives) {
  auto sealer = ChunkSealer::create(sealer_test_dek()).value();
  const ChunkNonce empty = sealer.nonce_for({});
  EXPECT_EQ(Bytes(empty.begin(), empty.end()), from_hex("0d9f2daf904469abfee8dab6"));
  auto sealed = sealer.seal(bytes_of("vaultmere chunk payload")).value();
  EXPECT_EQ(sealed.nonce, from_hex("4da8086a44f4b42a1961aa7b"));
  EXPECT_EQ(sealed.ciphertext,
            from_hex("3be02af472cbe25cab9988de4b1bea62faab0bc263f497406f112dbc165e6991bef66f9cafffbe"));
  EXPECT_EQ(sealer.encryptor().decrypt(sealed).value(), bytes_of("vaultmere chunk payload"));
}

TEST(ChunkSealer, TheSameBytesSealedTwiceGiveTheSameObject) {
  // Two sealers of one key stand for two processes or two computers.
  auto first = ChunkSealer::create(sealer_test_dek()).value();
  auto second = ChunkSealer::create(sealer_test_dek()).value();
  for (std::size_t size : {0u, 1u, 4096u, 2u * 1024 * 1024 + 77}) {
    Bytes compressed = counting_bytes(size, 3);
    auto a = first.seal(compressed).value();
    auto b = second.seal(compressed).value();
    EXPECT_EQ(a, b) << size;
    Bytes in_place = compressed;
    in_place.resize(size + kTagSize);
    auto nonce = second.seal_in_place(in_place, size).value();
    EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), a.nonce) << size;
    EXPECT_EQ(in_place, a.ciphertext) << size;
    EXPECT_EQ(first.encryptor().decrypt(b).value(), compressed) << size;
  }
}

TEST(ChunkSealer, DifferentBytesOrAnotherKeyGiveAnotherNonce) {
  auto sealer = ChunkSealer::create(sealer_test_dek()).value();
  const Bytes base = counting_bytes(4096, 9);
  Bytes flipped = base;
  flipped[2048] ^= 0x01;
  Bytes longer = base;
  longer.push_back(0);
  Bytes shorter(base.begin(), base.end() - 1);
  const auto nonce = sealer.nonce_for(base);
  for (const Bytes& other : {flipped, longer, shorter, Bytes{}}) EXPECT_NE(sealer.nonce_for(other), nonce);
  // Nor is the nonce a plain digest of the bytes that anyone without the key could compute.
  EXPECT_NE(ChunkSealer::create(sealer_test_dek(1)).value().nonce_for(base), nonce);
}

}  // namespace
}  // namespace vm
