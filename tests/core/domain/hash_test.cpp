#include "domain/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/files/bytes.h"

namespace vm {
namespace {

using test::bytes_of;

// Known answers from FIPS 180-2 (SHA-256) and RFC 4231 (HMAC-SHA256, cases 1, 2 and 6: the
// last with a key longer than the hash's block, which is hashed first), and the MAC of
// nothing under an empty key.
struct MacCase {
  Bytes key;
  std::string message;
  std::string mac_hex;
};

std::vector<MacCase> mac_cases() {
  return {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key is a key of zeros, not a missing one.
      {Bytes(), "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
}

TEST(Sha256, GivesTheStandardDigests) {
  EXPECT_EQ(hex_encode(sha256(bytes_of(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, GivesTheStandardMacs) {
  for (const auto& c : mac_cases()) EXPECT_EQ(hex_encode(hmac_sha256(c.key, bytes_of(c.message))), c.mac_hex);
}

// The library's own HMAC and digest over seeded random keys and messages, at the lengths
// where a hand-made MAC goes wrong: keys around the block size (longer ones are hashed
// first, one of exactly 64 bytes is not) and messages around the digest's padding.
TEST(HmacSha256, AgreesWithTheLibrarysMacOverRandomKeysAndLengths) {
  std::mt19937 random(20261219);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
  };
  for (std::size_t key_size : {0, 1, 31, 32, 63, 64, 65, 127, 128, 129, 300})
    for (std::size_t message_size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 65536 + 7}) {
      SCOPED_TRACE("key " + std::to_string(key_size) + " B, message " + std::to_string(message_size) + " B");
      Bytes key = random_bytes(key_size);
      Bytes message = random_bytes(message_size);
      static const std::uint8_t kNone = 0;
      Digest expected{};
      std::size_t len = 0;
      ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kNone : key.data(), key.size(),
                          message.data(), message.size(), expected.data(), expected.size(), &len),
                nullptr);
      EXPECT_EQ(hmac_sha256(key, message), expected);
      unsigned int digest_len = 0;
      ASSERT_EQ(EVP_Digest(message.data(), message.size(), expected.data(), &digest_len, EVP_sha256(), nullptr), 1);
      EXPECT_EQ(sha256(message), expected);
    }
}

// Every thread keys its MAC itself: one thread's key must never reach another's result.
TEST(HmacSha256, ThreadsWithDifferentKeysGetTheirOwnMacs) {
  const auto cases = mac_cases();
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto& c = cases[static_cast<std::size_t>(t + i) % cases.size()];
        if (hex_encode(hmac_sha256(c.key, bytes_of(c.message))) != c.mac_hex) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace vm
