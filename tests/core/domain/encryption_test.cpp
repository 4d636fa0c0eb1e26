/*
 * Covers AES-256-GCM in three forms: the stateless functions, a prepared Encryptor, and that
 * Encryptor's in-place calls on the caller's buffer. They share one layout, a separate 12-byte
 * nonce and a ciphertext ending in a 16-byte tag, so what one form seals another can open.
 * Independent vectors fix the layout, further cases probe sizes, tampering, keys, nonces and
 * threads, and the final tests carry sealed data through Base64.
 */
#include "domain/encryption.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api_types/base64.h"
#include "support/expect_error.h"
#include "support/files/bytes.h"

namespace vm {
namespace {

using test::bytes_of;
using test::counting_bytes;
using test::expect_internal;
using test::from_hex;

// Has to stay the bytes 00..1f, because the fixed ciphertexts below were made under that key.
const Bytes kKey = counting_bytes(32);

// Made with Python's `cryptography` (AESGCM) under key 00..1f and nonce cafebabefacedbaddecaf888.
TEST(Aes256Gcm, DecryptsIndependentlyMadeCiphertexts) {
  struct Case {
    std::string plaintext;
    std::string ciphertext_hex;
  };
  // The ciphertext of the empty text is 16 bytes long: nothing but the tag.
  const Case cases[] = {
      {"vaultmere chunk payload", "fcc2d54ade172a69232b3eb50e73e21f7d41b93db0780e77392b70409e9e39fa425675be6a22af"},
      {"", "5b0a77e3716cc7e86cf71b26dee7d5a4"},
  };
  const Bytes nonce = from_hex("cafebabefacedbaddecaf888");
  auto encryptor = Encryptor::create(kKey).value();
  for (const auto& c : cases) {
    EXPECT_EQ(decrypt_bytes(from_hex(c.ciphertext_hex), nonce, kKey).value(), bytes_of(c.plaintext));
    EXPECT_EQ(encryptor.decrypt({nonce, from_hex(c.ciphertext_hex)}).value(), bytes_of(c.plaintext));
  }
}

TEST(Aes256Gcm, RoundTripsWithTagAppendedAndFreshNonces) {
  auto encryptor = Encryptor::create(kKey).value();
  // Sizes next to the 16-byte AES block show that partial blocks are neither padded nor cut; the
  // largest is 2 MiB.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u, 2097152u}) {
    Bytes plain = counting_bytes(size, 7);
    auto a = encryptor.encrypt(plain).value();
    EXPECT_EQ(a.nonce.size(), 12u);
    EXPECT_EQ(a.ciphertext.size(), size + 16);
    EXPECT_EQ(encryptor.decrypt(a).value(), plain);
    Bytes in_place = a.ciphertext;
    ASSERT_TRUE(encryptor.decrypt_in_place(a.nonce, in_place));
    // Equality also proves that the buffer shrank: it went in with size + 16 bytes and must come
    // back without the tag.
    EXPECT_EQ(in_place, plain);

    auto b = encrypt_bytes(plain, kKey).value();
    EXPECT_EQ(b.ciphertext.size(), size + 16);
    EXPECT_EQ(decrypt_bytes(b.ciphertext, b.nonce, kKey).value(), plain);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
  }
  EXPECT_NE(encryptor.encrypt(bytes_of("same")).value(), encryptor.encrypt(bytes_of("same")).value());
}

TEST(Aes256Gcm, InPlaceEncryptionLeavesTheCiphertextAndTagInTheBuffer) {
  auto encryptor = Encryptor::create(kKey).value();
  for (std::size_t size : {0u, 1u, 17u, 2097152u}) {
    SCOPED_TRACE(size);
    Bytes plain = counting_bytes(size, 9);
    Bytes buffer = plain;
    // For size 17 the buffer has 38 bytes, of which 33 receive ciphertext and tag.
    buffer.resize(size + 16 + 5);  // room beyond the tag stays unused
    Bytes nonce = encryptor.encrypt_in_place(buffer, size).value();
    EXPECT_EQ(nonce.size(), 12u);
    // The spare bytes have to go before decryption, which expects the tag at the very end of its
    // input.
    buffer.resize(size + 16);
    EXPECT_EQ(encryptor.decrypt({nonce, buffer}).value(), plain);
    // One byte of keystream is zero once in 256 nonces: only a longer ciphertext surely
    // differs from its plaintext.
    if (size > 16) {
      EXPECT_NE(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)), plain);
    }
  }
  // Five bytes of text need 5 + 16 = 21 bytes of room, and the buffer has 20: one short must be an
  // error, not a write past the end.
  Bytes no_room = counting_bytes(20);
  expect_internal(encryptor.encrypt_in_place(no_room, 5).error(), "Encryption failed");
}

TEST(Aes256Gcm, TamperingFailsWithEncryptionFailed) {
  auto sealed = encrypt_bytes(bytes_of("a name worth protecting"), kKey).value();
  // Each change works on its own copy, so sealed stays intact and every case differs from it in
  // one way only.
  auto tampered = [&](auto change) {
    EncryptedData copy = sealed;
    change(copy);
    return copy;
  };
  struct Case {
    const char* what;
    EncryptedData data;
    Bytes key;
  };
  Bytes other_key = kKey;
  other_key[31] ^= 1;
  // Inputs of 15 and 0 bytes cannot even hold a tag, yet they must give the same error as a tag
  // that does not match.
  const Case cases[] = {
      {"other key", sealed, other_key},
      {"nonce byte", tampered([](EncryptedData& d) { d.nonce.at(0) ^= 0x80; }), kKey},
      {"first ciphertext byte", tampered([](EncryptedData& d) { d.ciphertext.at(0) ^= 1; }), kKey},
      {"tag byte", tampered([](EncryptedData& d) { d.ciphertext.at(d.ciphertext.size() - 1) ^= 1; }), kKey},
      {"truncated by one", tampered([](EncryptedData& d) { d.ciphertext.pop_back(); }), kKey},
      {"shorter than a tag", tampered([](EncryptedData& d) { d.ciphertext.resize(15); }), kKey},
      {"empty", tampered([](EncryptedData& d) { d.ciphertext.clear(); }), kKey},
      {"extended", tampered([](EncryptedData& d) { d.ciphertext.push_back(0); }), kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stateless = decrypt_bytes(c.data.ciphertext, c.data.nonce, c.key);
    ASSERT_FALSE(stateless);
    expect_internal(stateless.error(), "Encryption failed");
    EXPECT_EQ(stateless.error().to_string(), "Internal error: Encryption failed");
    // The message is the same for every cause, so the underlying detail has to survive in the
    // source.
    EXPECT_NE(stateless.error().source(), nullptr);
    auto prepared = Encryptor::create(c.key).value().decrypt_secret(c.data);
    ASSERT_FALSE(prepared);
    expect_internal(prepared.error(), "Encryption failed");
    // Over the ciphertext itself: no unauthenticated plaintext is left in the buffer.
    Bytes in_place = c.data.ciphertext;
    auto opened = Encryptor::create(c.key).value().decrypt_in_place(c.data.nonce, in_place);
    ASSERT_FALSE(opened);
    expect_internal(opened.error(), "Encryption failed");
    EXPECT_TRUE(in_place.empty());
  }
}

TEST(Aes256Gcm, RefusesKeysThatAreNot32Bytes) {
  for (std::size_t size : {0u, 16u, 31u, 33u, 64u}) {
    Bytes key = counting_bytes(size);
    expect_internal(Encryptor::create(key).error(), "Invalid key length");
    expect_internal(encrypt_bytes(bytes_of("x"), key).error(), "Invalid key length");
    // The nonce has its proper 12 bytes and the ciphertext is longer than a tag, so only the key
    // can be at fault.
    expect_internal(decrypt_bytes(Bytes(17), Bytes(12), key).error(), "Invalid key length");
  }
}

TEST(Aes256Gcm, NonceOfAnotherLengthIsAnErrorNotAStop) {
  auto sealed = encrypt_bytes(bytes_of("x"), kKey).value();
  // The length is checked up front and reported with its number. 12 is missing from the list
  // because it is the valid one.
  for (std::size_t size : {0u, 8u, 11u, 13u, 16u}) {
    auto result = decrypt_bytes(sealed.ciphertext, Bytes(size), kKey);
    ASSERT_FALSE(result);
    expect_internal(result.error(), "Invalid nonce length: expected 12 bytes, got " + std::to_string(size));
  }
}

TEST(Aes256Gcm, OneEncryptorServesManyThreadsAtOnce) {
  auto encryptor = Encryptor::create(kKey).value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Length follows i and the starting byte follows t, so threads work on different data and
        // a mix-up between them would show in the comparison.
        Bytes plain = counting_bytes(64 + i, static_cast<std::uint8_t>(t));
        auto sealed = encryptor.encrypt(plain).value();
        // A failed ASSERT returns from the lambda only: it ends this thread's loop, not the whole
        // test.
        ASSERT_EQ(encryptor.decrypt(sealed).value(), plain);
      }
    });
  // The threads use encryptor by reference, so they must finish before it goes out of scope.
  for (auto& t : threads) t.join();
}

TEST(EncryptedDataBase64, WritesStandardBase64WithFill) {
  // Twelve 0xff bytes encode to sixteen '/', which tells the standard alphabet from the URL one.
  // Seventeen bytes leave a last group of two, hence 24 characters with one '='.
  EncryptedData data{Bytes(12, 0xff), counting_bytes(17)};
  auto wire = data.to_base64();
  EXPECT_EQ(wire.nonce, "////////////////");
  EXPECT_EQ(wire.ciphertext.size(), 24u);
  EXPECT_EQ(wire.ciphertext.back(), '=');
  EXPECT_EQ(wire.algorithm, EncryptionAlgorithm::Aes256Gcm);
  EXPECT_EQ(EncryptedData::from_base64(wire).value(), data);
}

TEST(EncryptedDataBase64, ReadingReportsTheFirstBadField) {
  struct Case {
    std::string nonce;
    std::string ciphertext;
    std::string error;  // empty: accepted
  };
  // The nonce is decoded first, so it is the field named when both are bad. Decoding is strict:
  // missing fill, non-zero bits after the last byte, spaces and line breaks are all refused.
  const Case cases[] = {
      {"not base64!", "also not!", "failed to decode base64 nonce"},
      {"AAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA", "failed to decode base64 ciphertext"},
      {"AAAAAAAAAAA", "AAAA", "failed to decode base64 nonce"},                                // fill left out
      {"AAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAB=", "failed to decode base64 ciphertext"},  // trailing bits
      {"AAAAAAAAAAAAAAAA", "AAAA AAAA", "failed to decode base64 ciphertext"},
      {"AAAAAAAAAAAAAAAA", "AAAAAAAA\n", "failed to decode base64 ciphertext"},
      {"AAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAAAAA=", ""},  // an 8-byte nonce: refused only on decryption
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce + " / " + c.ciphertext);
    auto result = EncryptedData::from_base64({c.nonce, c.ciphertext, EncryptionAlgorithm::Aes256Gcm});
    if (c.error.empty()) {
      ASSERT_TRUE(result);
      // Written for the single accepted row, whose 12 characters decode to 8 bytes. Another
      // accepted row would need its own expected size.
      EXPECT_EQ(result->nonce.size(), 8u);
      // from_base64 judges the encoding only; the nonce length is left to decryption.
      EXPECT_FALSE(Encryptor::create(kKey).value().decrypt(*result));
    } else {
      ASSERT_FALSE(result);
      expect_internal(result.error(), c.error);
      EXPECT_NE(result.error().source(), nullptr);
    }
  }
}

TEST(EncryptedDataBase64, WireRoundTripDecrypts) {
  auto sealed = encrypt_bytes(bytes_of("credentials"), kKey).value();
  auto back = EncryptedData::from_base64(sealed.to_base64()).value();
  EXPECT_EQ(decrypt_bytes(back.ciphertext, back.nonce, kKey).value(), bytes_of("credentials"));
}

}  // namespace
}  // namespace vm
