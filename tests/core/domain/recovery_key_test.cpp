/*
 * Checks the text form of a recovery key and the wrapping key derived from it against values made
 * by independent tools. One fixed key ties the tests together: its text is the base for the
 * accepted and refused variants, and its bytes feed the HKDF vector. Random keys then go from key
 * to text and back, and on through the wrapping key to an unwrapped DEK. Refusals are compared by
 * exact message, so rewording one in the parser fails here.
 */
#include "domain/recovery_key.h"

#include <gtest/gtest.h>

#include "domain/dek.h"
#include "support/files/bytes.h"

namespace vm {
namespace {

using test::counting_bytes;
using test::from_hex;

// Made with Python: "TQRW" + hyphenated base64.b32encode(key + sha256(key)[:2]) unpadded.
constexpr std::string_view kText = "TQRW-UCQ2-FI5E-UWTK-PKFJ-VKV2-ZLNO-V6YL-DMVT-WS23-NN5Y-XG5L-XPF5-X27Q-B2I";

// Must stay the bytes a0 to bf: kText and the HKDF vector below were both computed from them.
RecoveryKey fixed_key() { return {SecretKey::from_bytes(counting_bytes(32, 0xa0)).value()}; }

std::string replace_at(std::string_view text, std::size_t pos, std::string_view with) {
  std::string s(text);
  // Exactly one byte goes, but `with` may be empty or several bytes long, so offsets after pos can
  // shift.
  s.replace(pos, 1, with);
  return s;
}

TEST(RecoveryKeyText, MatchesIndependentlyMadeTexts) {
  EXPECT_EQ(format_recovery_key(fixed_key()).view(), kText);
  EXPECT_EQ(format_recovery_key({SecretKey()}).view(),
            "TQRW-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAG-M2A");
}

TEST(RecoveryKeyText, FormatAndParseRoundTrip) {
  for (int i = 0; i < 64; ++i) {
    RecoveryKey key{generate_key()};
    auto text = format_recovery_key(key);
    // 32 key bytes and 2 checksum bytes are 272 bits, which need 55 Base32 characters. With the
    // prefix that is 59 characters in 15 groups, joined by 14 hyphens: 73.
    ASSERT_EQ(text.size(), 73u);
    // The last character holds 2 data bits and 3 zero bits, so its value is 0, 8, 16 or 24: A, I,
    // Q or Y.
    EXPECT_NE(std::string_view("AIQY").find(text.view().back()), std::string_view::npos) << text.view();
    auto back = parse_recovery_key(text.view()).value();
    EXPECT_TRUE(back.key == key.key);
    EXPECT_EQ(format_recovery_key(back).view(), text.view());
  }
}

TEST(RecoveryKeyText, AcceptsCaseBlanksAndHyphensAnywhere) {
  std::string lower(kText);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string no_hyphens;
  for (char c : kText)
    if (c != '-') no_hyphens.push_back(c);
  std::string spaced, lines;
  for (char c : kText) {
    spaced.push_back(c == '-' ? ' ' : c);
    lines += c == '-' ? std::string("\r\n\t") : std::string(1, c);
  }
  const std::string variants[] = {
      lower,
      no_hyphens,
      spaced,
      lines,
      "  " + std::string(kText) + "\n",
      "T-Q-R-W--" + no_hyphens.substr(4),
      "tQrW" + std::string(kText.substr(4)),
      "TQRW\u00a0" + no_hyphens.substr(4, 20) + "\u3000\u2009" + no_hyphens.substr(24),
      // Characters whose upper case is an ASCII letter: dotless i, the "fi" ligature.
      replace_at(kText, 11, "\u0131"),
      replace_at(replace_at(kText, 11, ""), 10, "\ufb01"),
  };
  for (const auto& text : variants) {
    SCOPED_TRACE(text);
    auto key = parse_recovery_key(text);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_TRUE(key->key == fixed_key().key);
  }
}

TEST(RecoveryKeyText, RefusesOtherTextsWithTheirExactMessages) {
  // Without hyphens, index 10 is Base32 position 6 and index 58, the last, is position 54. That
  // last character is I (01000); B (00001) and J (01001) set a low bit that must be zero. Cutting
  // to 58 leaves 54 Base32 characters, whose incomplete block starts at 48; adding AA makes 57,
  // with one left over at 56. Z and V are valid symbols, so only the checksum can refuse them.
  std::string clean;
  for (char c : kText)
    if (c != '-') clean.push_back(c);
  // Base32 positions count from the first character after the prefix, hyphens removed.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Recovery key must start with TQRW prefix"},
      {"TQR", "Recovery key must start with TQRW prefix"},
      {"XQRW" + clean.substr(4), "Recovery key must start with TQRW prefix"},
      {"TQRX" + clean.substr(4), "Recovery key must start with TQRW prefix"},
      {"TQRW", "Invalid recovery key length: expected 34 bytes, got 0"},
      {"TQRW" + std::string(56, 'A'), "Invalid recovery key length: expected 34 bytes, got 35"},
      {"TQRW" + std::string(48, 'A'), "Invalid recovery key length: expected 34 bytes, got 30"},
      {clean.substr(0, 58), "Invalid Base32 encoding in recovery key: invalid length at 48"},
      {clean + "AA", "Invalid Base32 encoding in recovery key: invalid length at 56"},
      {replace_at(clean, 58, "B"), "Invalid Base32 encoding in recovery key: non-zero trailing bits at 54"},
      {replace_at(clean, 58, "J"), "Invalid Base32 encoding in recovery key: non-zero trailing bits at 54"},
      {replace_at(clean, 10, "0"), "Invalid Base32 encoding in recovery key: invalid symbol at 6"},
      {replace_at(clean, 10, "1"), "Invalid Base32 encoding in recovery key: invalid symbol at 6"},
      {replace_at(clean, 10, "8"), "Invalid Base32 encoding in recovery key: invalid symbol at 6"},
      {replace_at(clean, 10, "9"), "Invalid Base32 encoding in recovery key: invalid symbol at 6"},
      {replace_at(clean, 10, "="), "Invalid Base32 encoding in recovery key: invalid symbol at 6"},
      // An en dash is not a hyphen.
      {replace_at(clean, 4, "\u2013U"), "Invalid Base32 encoding in recovery key: invalid symbol at 0"},
      {replace_at(clean, 10, "Z"), "Recovery key checksum verification failed"},
      {replace_at(clean, 4, "V"), "Recovery key checksum verification failed"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto key = parse_recovery_key(text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), StorageError::Kind::Internal);
    EXPECT_EQ(key.error().message(), message);
    EXPECT_EQ(key.error().source(), nullptr);
  }
}

// Expected value from `openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:a0..bf
// -kdfopt info:vaultmere-recovery-v1 HKDF`.
TEST(RecoveryWrappingKey, MatchesIndependentHkdfVector) {
  auto wrapping = derive_recovery_wrapping_key(fixed_key()).value();
  EXPECT_TRUE(wrapping.equals(from_hex("03715f3454a2a23cfba1b712add226f43e66ce3b06f6119daad9c9fc5b02867e")));
}

TEST(RecoveryWrappingKey, UnwrapsTheDekOnlyWithTheRightRecoveryKey) {
  auto dek = generate_key();
  RecoveryKey recovery{generate_key()};
  auto wrapping = derive_recovery_wrapping_key(recovery).value();
  auto wrapped = wrap_dek_with_recovery_key(wrapping, dek).value();
  EXPECT_EQ(wrapped.ciphertext.size(), 48u);

  // The key takes the detour through its text, which shows that the text alone is enough to get
  // the DEK back.
  auto typed = parse_recovery_key(format_recovery_key(recovery).view()).value();
  EXPECT_TRUE(unwrap_dek_with_recovery_key(derive_recovery_wrapping_key(typed).value(), wrapped).value() == dek);

  auto other = derive_recovery_wrapping_key({generate_key()}).value();
  // A wrong key has to end in an error, not in a different DEK.
  auto result = unwrap_dek_with_recovery_key(other, wrapped);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Encryption failed");
}

}  // namespace
}  // namespace vm
