/*
 * Exercises the chain of keys: a password and a salt text become a wrapping key, that key seals a
 * random data key, and the data key expands into content, metadata and index keys. Vectors made
 * with outside tools pin both derivations, because a changed result would leave existing data
 * unreadable. The random parts are covered by round trips instead, and failures are told apart by
 * message, kind and source.
 */
#include "domain/dek.h"

#include <gtest/gtest.h>

#include "domain/hash.h"
#include "support/expect_error.h"
#include "support/files/bytes.h"

namespace vm {
namespace {

using test::counting_bytes;
using test::expect_internal;
using test::from_hex;

// The bytes must have a length that from_bytes accepts, since value() takes the result unchecked.
SecretKey key_of(const Bytes& bytes) { return SecretKey::from_bytes(bytes).value(); }

// Made with Debian's argon2 tool:
//   printf %s PASSWORD | argon2 SALT -id -t 2 -k 19456 -p 1 -l 32 -v 13 -r
TEST(PasswordKey, MatchesTheArgon2ReferenceTool) {
  struct Case {
    std::string password;
    std::string salt;
    std::string key_hex;
  };
  // The salt enters Argon2 as its text, not as the 16 bytes it would decode to. The second case
  // shows it: the final A and B differ only in the last bit, which lies beyond 16 bytes (22 x 6 =
  // 132 bits, 128 used), yet the keys differ.
  const Case cases[] = {
      {"correct horse battery staple", "c2GkqXEyiONkVWb3a5OeeO",
       "6ec77117e0105efde9944fc24852ba9557551428c7fc86166c984a6b144407c6"},
      // One character of the salt text changed.
      {"correct horse battery staple", "c2FsdHNhbHRzYWx0c2FsdB",
       "415c779ba49e1ddf6f2b77c99cbffde164f2c07bcb535395698335eee3b22534"},
      {"p\xc3\xa4ssw\xc3\xb6rd", "AAAAAAAAAAAAAAAAAAAAAA",
       "29e2e6b0669dbc498eb8e0f50aa414f7a2d0138b5a6e44751af5d260664539ba"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + " / " + c.salt);
    EXPECT_TRUE(derive_password_key(c.password, c.salt).value().equals(from_hex(c.key_hex)));
  }
  // The password's bytes are used as given: the decomposed spelling is another password.
  EXPECT_FALSE(derive_password_key("p\xc3\xa4sswo\xcc\x88rd", "AAAAAAAAAAAAAAAAAAAAAA")
                   .value()
                   .equals(from_hex("29e2e6b0669dbc498eb8e0f50aa414f7a2d0138b5a6e44751af5d260664539ba")));
}

// The two steps have different minimums. parse_salt takes these six characters, as its lower limit
// is four, while Argon2 wants at least eight bytes of salt, so the refusal comes only from the
// derivation.
TEST(PasswordKey, SaltTextShorterThanEightBytesFailsDerivation) {
  auto salt = parse_salt("abcdef").value();
  auto key = derive_password_key("password", salt);
  ASSERT_FALSE(key);
  expect_internal(key.error(), "Key derivation failed");
  // The next line dereferences the source, so a null pointer has to end the test here.
  ASSERT_NE(key.error().source(), nullptr);
  EXPECT_EQ(key.error().source()->display(), "Salt is too short");
}

TEST(Salt, GeneratedSaltIsTwentyTwoBase64CharactersAndParses) {
  auto a = generate_salt();
  auto b = generate_salt();
  EXPECT_NE(a, b);
  for (const auto& salt : {a, b}) {
    // Twenty-two characters is the length of 16 bytes in Base64 without fill. The '=' must stay
    // out, because parse_salt refuses it.
    EXPECT_EQ(salt.size(), 22u);
    EXPECT_EQ(salt.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    EXPECT_EQ(parse_salt(salt).value(), salt);
  }
}

TEST(Salt, ParsingAcceptsThePhcAlphabetAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted unchanged
  };
  // Both length limits are inclusive: 4 and 64 characters pass, 3 and 65 do not. Of several bad
  // characters the first is reported, so "abcd_e$f" names '_' and not '$', and a multi-byte
  // character is quoted whole rather than by its first byte.
  const Case cases[] = {
      {"abcd", ""},
      {std::string(64, 'x'), ""},
      {"a.b-c/d+E9", ""},
      {"", "Password hash error: salt invalid: value to short"},
      {"abc", "Password hash error: salt invalid: value to short"},
      {std::string(65, 'x'), "Password hash error: salt invalid: value to long"},
      {"abcd=efg", "Password hash error: salt invalid: contains invalid character: '='"},
      {"abcd efg", "Password hash error: salt invalid: contains invalid character: ' '"},
      {"abcd_e$f", "Password hash error: salt invalid: contains invalid character: '_'"},
      {"abcd\xc3\xa9", "Password hash error: salt invalid: contains invalid character: '\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_salt(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(result.value(), c.text);
    } else {
      ASSERT_FALSE(result);
      expect_internal(result.error(), c.error);
      EXPECT_EQ(result.error().source(), nullptr);
    }
  }
}

// Expected values from `openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:00..1f
// -kdfopt info:LABEL HKDF`, checked against Python's hmac.
TEST(DerivedKeys, MatchIndependentHkdfVectors) {
  // The input is the bytes 00..1f of the reference command. The three keys come from the same
  // input and differ only through the info label, so swapped labels would show up here.
  auto keys = derive_keys(key_of(counting_bytes(32))).value();
  EXPECT_TRUE(keys.content_key.equals(from_hex("4b0a08bfd7cc585aac2e16b0c738a02b1b84e6a13d2a45387a23022e70283f5f")));
  EXPECT_TRUE(keys.metadata_key.equals(from_hex("65c171f5b52db9741cb244d92a1b81ea7b3a97f11f6f44545b043da36894f27a")));
  EXPECT_TRUE(keys.index_key.equals(from_hex("cb85f3f4a2609770dc032f55b298cb9cd4715ae64a1383a8e636fbc9d542835c")));
}

TEST(DerivedKeys, CloneIsAnEqualIndependentCopy) {
  auto keys = derive_keys(generate_key()).value();
  auto copy = keys.clone();
  EXPECT_TRUE(copy.content_key == keys.content_key);
  EXPECT_TRUE(copy.index_key == keys.index_key);
  // Reading copy after the move is deliberate: 32 zero bytes show that the source gave up its key,
  // while moved must still match the original.
  auto moved = std::move(copy);
  EXPECT_TRUE(copy.metadata_key.equals(Bytes(32, 0))) << "a moved-from key is wiped";
  EXPECT_TRUE(moved.metadata_key == keys.metadata_key);
}

TEST(WrappedDek, UnwrapsOnlyWithItsWrappingKey) {
  auto dek = generate_key();
  auto password_key = derive_password_key("hunter2", "c2GkqXEyiONkVWb3a5OeeO").value();
  auto wrapped = wrap_dek(dek, password_key.span()).value();
  EXPECT_EQ(wrapped.nonce.size(), 12u);
  // The 32 key bytes plus the 16-byte authentication tag.
  EXPECT_EQ(wrapped.ciphertext.size(), 48u);
  EXPECT_TRUE(unwrap_dek(password_key.span(), wrapped).value() == dek);
  EXPECT_TRUE(unwrap_dek_with_device_key(password_key.span(), wrapped).value() == dek);

  // A wrong key of the right length is caught by the tag, whereas keys of 16 or 31 bytes are
  // refused for their length, with a different message.
  auto wrong = derive_password_key("hunter3", "c2GkqXEyiONkVWb3a5OeeO").value();
  expect_internal(unwrap_dek(wrong.span(), wrapped).error(), "Encryption failed");
  expect_internal(unwrap_dek_with_device_key(wrong.span(), wrapped).error(), "Encryption failed");
  expect_internal(unwrap_dek(Bytes(16), wrapped).error(), "Invalid key length");
  expect_internal(wrap_dek(dek, Bytes(31)).error(), "Invalid key length");
}

TEST(WrappedDek, TravelsAsBase64AndBack) {
  auto dek = generate_key();
  auto salt = generate_salt();
  auto wire = wrap_dek(dek, derive_password_key("pw", salt).value().span()).value().to_base64();
  auto wrapped = EncryptedData::from_base64(wire).value();
  // The key is derived a second time, from the salt as parse_salt returns it, so this also fails
  // if parsing alters the text.
  EXPECT_TRUE(unwrap_dek(derive_password_key("pw", parse_salt(salt).value()).value().span(), wrapped).value() == dek);
}

TEST(WrappedDek, PlaintextOfAnotherLengthIsRefused) {
  auto wrapping = generate_key();
  // Properly sealed, so decryption succeeds and the refusal can only come from the check that a
  // data key has 32 bytes.
  auto short_copy = encrypt_bytes(Bytes(16, 1), wrapping.span()).value();
  auto result = unwrap_dek(wrapping.span(), short_copy);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), StorageError::Kind::Internal);
}

TEST(Dek, PasswordHashAndDerivationErrors) {
  auto salt = storage_error_from_password_hash("salt invalid: too short");
  EXPECT_EQ(salt.message(), "Password hash error: salt invalid: too short");
  EXPECT_FALSE(salt.source());

  // Unlike the password hash error above, which puts the detail into its message, this one keeps a
  // fixed message and carries the detail as its source.
  auto kdf = key_derivation_failed(make_cause("Argon2", "memory allocation error"));
  EXPECT_EQ(kdf.message(), "Key derivation failed");
  ASSERT_TRUE(kdf.source());
  EXPECT_EQ(kdf.source()->display(), "memory allocation error");
}

}  // namespace
}  // namespace vm
