/*
 * Checks how a name is sealed: ciphertext under the metadata key with a new nonce each time, and
 * beside it a keyed hash of the text under the index key, which stays equal for equal names and so
 * allows lookup without decryption. The stateless function and the prepared NameSealer go through
 * the same checks, the sealer also from several threads. The last tests cover failed decryption
 * and the UTF-8 check that decrypted text has to pass.
 */
#include "domain/encrypted_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "domain/dek.h"
#include "domain/utf8.h"
#include "support/files/bytes.h"

namespace vm {
namespace {

using test::bytes_of;
using test::counting_bytes;
using test::from_hex;

// Repeated calls give equal keys, which the fixed vectors rely on and which lets a test rebuild
// the keys after dropping a first set.
DerivedKeys fixed_keys() { return derive_keys(SecretKey::from_bytes(counting_bytes(32)).value()).value(); }

// Expected values from `openssl mac -digest SHA256 -macopt hexkey:INDEX_KEY HMAC` (and
// Python's hmac) under the index key derived from the DEK 00..1f.
TEST(BlindIndex, MatchesIndependentHmacVectors) {
  auto keys = fixed_keys();
  const std::pair<std::string, std::string> cases[] = {
      {"Documents/report.pdf", "f6ded706fcf0d83d7f4bc64b5e3a695511b7e681eccafcda591700bd26fa65f3"},
      {"documents/report.pdf", "d789c9bf857ad3cc662484da0a30f21da9d9448252abe7eb95a54383e1796677"},
      {"", "83b6c6b603b06a4eb2c9fbb794dd8136254678eafc70125028f336e14c0af974"},
  };
  for (const auto& [name, hex] : cases) {
    auto index = compute_blind_index(name, keys.index_key);
    EXPECT_EQ(Bytes(index.begin(), index.end()), from_hex(hex)) << name;
  }
}

TEST(BlindIndex, TellsApartNamesThatDifferOnlyInCaseOrSeparator) {
  auto keys = fixed_keys();
  // The text is hashed byte for byte, with no folding of case or separators. Any normalisation
  // would give two distinct names the same index and change the indexes of names already stored.
  EXPECT_NE(compute_blind_index("a/b.txt", keys.index_key), compute_blind_index("a\\b.txt", keys.index_key));
  EXPECT_NE(compute_blind_index("A/b.txt", keys.index_key), compute_blind_index("a/b.txt", keys.index_key));
  // Composed and decomposed spellings are different bytes, so different indexes.
  EXPECT_NE(compute_blind_index("caf\xc3\xa9", keys.index_key), compute_blind_index("cafe\xcc\x81", keys.index_key));
}

// The stateless form and a job's prepared sealer make the same kind of name: one the
// existing decryption reads, a fresh nonce each time, the blind index of the text.
TEST(EncryptedName, RoundTripsWithFreshNonceAndStableIndex) {
  auto keys = fixed_keys();
  auto sealer = NameSealer::create(keys.metadata_key, keys.index_key).value();
  // Wrapping both forms in one function type runs the same assertions on each. The lambdas hold
  // references, so keys and sealer must outlive this array.
  const std::pair<std::string, std::function<StorageResult<EncryptedName>(const std::string&)>> forms[] = {
      {"encrypt_name", [&](const std::string& n) { return encrypt_name(n, keys.metadata_key, keys.index_key); }},
      {"NameSealer", [&](const std::string& n) { return sealer.seal(n); }},
  };
  for (const auto& [form, seal] : forms)
    for (const std::string& name : std::vector<std::string>{
             "", "Documents/report.pdf", "Fotos/Sommer \xe2\x98\x80/IMG 0001.jpg", std::string(5000, 'n')}) {
      SCOPED_TRACE(form + ": " + name.substr(0, 40));
      auto a = seal(name).value();
      auto b = seal(name).value();
      // GCM does not pad, it only appends a 16-byte tag: the 20 bytes of "Documents/report.pdf"
      // become 36, and the empty name becomes 16.
      EXPECT_EQ(a.ciphertext.size(), name.size() + 16);
      EXPECT_EQ(a.nonce.size(), 12u);
      EXPECT_EQ(a.blind_index.size(), 32u);
      EXPECT_NE(a.nonce, b.nonce);
      EXPECT_NE(a.ciphertext, b.ciphertext);
      EXPECT_EQ(a.blind_index, b.blind_index);
      auto index = compute_blind_index(name, keys.index_key);
      EXPECT_EQ(a.blind_index, Bytes(index.begin(), index.end()));
      EXPECT_EQ(decrypt_to_string(a.ciphertext, a.nonce, keys.metadata_key).value(), name);
    }
}

// A sealer keeps its own keys: it outlives the keys it was made from (wiped when a job's
// keys are dropped), and its copies, used from many threads at once, all seal under them.
TEST(NameSealer, KeepsItsOwnKeysForItsCopiesAndThreads) {
  // Optional, so that the sealer can be filled inside the block below, outlive the keys there, and
  // be destroyed while the threads still run.
  std::optional<NameSealer> sealer;
  {
    auto keys = fixed_keys();
    sealer = NameSealer::create(keys.metadata_key, keys.index_key).value();
  }
  const auto keys = fixed_keys();
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock. They are read after the
  // joins.
  std::vector<int> wrong(8, 0);
  // The copy is made in this thread while the lambda is built, before the reset below. t is
  // captured by value because the loop goes on changing it.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t, copy = *sealer] {
      for (int i = 0; i < 300; ++i) {
        std::string name = "folder " + std::to_string(t) + "/file " + std::to_string(i);
        auto sealed = copy.seal(name);
        auto index = compute_blind_index(name, keys.index_key);
        // The order matters: a failed seal stops the evaluation before sealed is dereferenced. A
        // failed decryption turns into an empty string, which cannot equal a name and so counts as
        // wrong.
        if (!sealed || sealed->blind_index != Bytes(index.begin(), index.end()) ||
            decrypt_to_string(sealed->ciphertext, sealed->nonce, keys.metadata_key).value_or("") != name)
          ++wrong[static_cast<std::size_t>(t)];
      }
    });
  // Done before the joins on purpose: copies that still leaned on the original would now fail.
  sealer.reset();
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

TEST(EncryptedName, DecryptionFailuresAreErrors) {
  auto keys = fixed_keys();
  auto name = encrypt_name("secret/plan.txt", keys.metadata_key, keys.index_key).value();

  auto with_index_key = decrypt_to_string(name.ciphertext, name.nonce, keys.index_key);
  ASSERT_FALSE(with_index_key);
  EXPECT_EQ(with_index_key.error().message(), "Encryption failed");

  auto short_nonce = decrypt_to_string(name.ciphertext, Bytes(8), keys.metadata_key);
  ASSERT_FALSE(short_nonce);
  EXPECT_EQ(short_nonce.error().kind(), StorageError::Kind::Internal);

  // Sealed directly as bytes, so decryption succeeds and only the text check can refuse. The index
  // counts bytes: 'o' is 0, 'k' is 1, and 0xff is 2.
  auto not_text = encrypt_bytes(bytes_of("ok\xff"), keys.metadata_key.span()).value();
  auto result = decrypt_to_string(not_text.ciphertext, not_text.nonce, keys.metadata_key);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Decrypted file path is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(result.error().source(), nullptr);
}

TEST(Utf8, RefusesEveryMalformedSequence) {
  // The count covers the bytes that were valid before the sequence broke. In "\xe2\x82x" the lead
  // byte promises three, the second fits and 'x' does not, hence 2 bytes. If the text simply ends
  // there, the sequence is called incomplete instead.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", ""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
      {"\xf4\x8f\xbf\xbf", ""},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xe0\x80\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& [text, error] : cases) {
    auto why = utf8_error(text);
    // Valid text yields no error, which value_or turns into the empty string used in the table.
    EXPECT_EQ(why.value_or(""), error) << text;
  }
}

}  // namespace
}  // namespace vm
