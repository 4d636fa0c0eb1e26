/*
 * Converts a recovery key to and from the text a user writes down, and derives from it the key
 * that wraps the DEK. Formatting appends a checksum, encodes in Base32 and groups the symbols;
 * parsing runs the same path backwards after normalise has evened out case and separators. Working
 * copies of the text are sized in advance and wiped, because a buffer that grew would leave key
 * text behind in freed memory.
 */
#include "domain/recovery_key.h"

#include <array>
#include <string>

#include "domain/dek.h"
#include "domain/hash.h"
#include "domain/utf8.h"

namespace vm {
namespace {

constexpr std::string_view kPrefix = "TQRW";
constexpr std::size_t kChecksumSize = 2;
// 32 + 2 = 34 bytes, or 272 bits, which take 55 Base32 symbols.
constexpr std::size_t kPayloadSize = SecretKey::kSize + kChecksumSize;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Upper case of the characters whose full upper-case mapping contains ASCII letters. Any
// other non-ASCII character maps to non-ASCII text, which fails the prefix or the Base32
// alphabet just as it would in its upper-case form, so it is kept as it is.
struct Special {
  char32_t lower;
  std::string_view upper;
};
constexpr std::array<Special, 17> kSpecialUpper{{
    {0x00DF, "SS"},
    {0x0131, "I"},
    {0x0149, "\u02BCN"},
    {0x017F, "S"},
    {0x01F0, "J\u030C"},
    {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"},
    {0x1E99, "Y\u030A"},
    {0x1E9A, "A\u02BE"},
    {0xFB00, "FF"},
    {0xFB01, "FI"},
    {0xFB02, "FL"},
    {0xFB03, "FFI"},
    {0xFB04, "FFL"},
    {0xFB05, "ST"},
    {0xFB06, "ST"},
}};

// Drops white space and "-", upper-cases the rest. A character's upper case is at most one
// and a half times its length, so `out` never reallocates and leaves no stray copy behind.
void normalise(std::string_view text, std::string& out) {
  // The worst case is U+0149: two bytes that become three.
  out.reserve(text.size() * 3 / 2 + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    auto cp = next_code_point(text, pos);
    if (!cp) {
      // next_code_point leaves pos alone on failure, so the step forward has to happen here or the
      // loop would never end.
      out.push_back(text[pos++]);  // not UTF-8: kept, refused as a symbol later
      continue;
    }
    if (*cp == '-' || is_unicode_white_space(*cp)) continue;
    if (*cp >= 'a' && *cp <= 'z') {
      out.push_back(static_cast<char>(*cp - 'a' + 'A'));
      continue;
    }
    std::string_view mapped = text.substr(start, pos - start);
    for (const auto& s : kSpecialUpper)
      if (s.lower == *cp) mapped = s.upper;
    out.append(mapped);
  }
}

// Maps "A" to 0, "Z" to 25, "2" to 26 and "7" to 31; anything else, lower case included, gives -1.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

StorageError base32_error(std::string_view what, std::size_t at) {
  return StorageError::internal("Invalid Base32 encoding in recovery key: " + std::string(what) + " at " +
                                std::to_string(at));
}

StorageResult<SecretBytes> decode_base32(std::string_view text) {
  std::size_t tail = text.size() % 8;
  // These tails hold 5, 15 or 30 bits, which leave 5 or more bits over after whole bytes, so the
  // last symbol would carry nothing. The 55 symbols of a full key have a tail of 7.
  if (tail == 1 || tail == 3 || tail == 6) return std::unexpected(base32_error("invalid length", text.size() - tail));
  // Checking everything first means the decoding loop never sees -1.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (symbol_value(text[i]) < 0) return std::unexpected(base32_error("invalid symbol", i));
  SecretBytes out(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    acc = (acc << 5) | static_cast<std::uint32_t>(symbol_value(c));
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data()[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
    // Keeps just the bits not yet written, at most 7, so acc cannot overflow and ends up holding
    // the unused tail.
    acc &= (1u << bits) - 1;
  }
  // 55 symbols are 275 bits, 3 more than 34 bytes need. Requiring zeros there keeps several
  // different texts from decoding to the same key.
  if (acc != 0) return std::unexpected(base32_error("non-zero trailing bits", text.size() - 1));
  return out;
}

// Wipes a working copy of the key text on every way out.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe_string(text); }
};

}  // namespace

StorageResult<SecretKey> derive_recovery_wrapping_key(const RecoveryKey& recovery_key) {
  auto key = hkdf_sha256(recovery_key.key.span(), "vaultmere-recovery-v1");
  if (!key) return std::unexpected(StorageError::internal("HKDF expand failed for recovery key: " + key.error()));
  return std::move(*key);
}

StorageResult<EncryptedData> wrap_dek_with_recovery_key(const SecretKey& wrapping_key, const SecretKey& dek) {
  return wrap_dek(dek, wrapping_key.span());
}

StorageResult<SecretKey> unwrap_dek_with_recovery_key(const SecretKey& wrapping_key, const EncryptedData& wrapped) {
  return unwrap_dek(wrapping_key.span(), wrapped);
}

SecretString format_recovery_key(const RecoveryKey& recovery_key) {
  Digest digest = sha256(recovery_key.key.span());
  std::array<std::uint8_t, kPayloadSize> payload;
  std::copy(recovery_key.key.span().begin(), recovery_key.key.span().end(), payload.begin());
  payload[SecretKey::kSize] = digest[0];
  payload[SecretKey::kSize + 1] = digest[1];

  std::string text;
  // 4 prefix characters, 55 symbols and 14 dashes make the 73 characters.
  text.reserve(kPrefix.size() + 55 + 14);
  text.append(kPrefix);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t index = 0;
  auto put = [&](std::uint32_t v) {
    // Symbols 0, 4, 8 and so on get a dash before them, which also separates the prefix from the
    // first group.
    if (index++ % 4 == 0) text.push_back('-');
    text.push_back(kAlphabet[v & 31]);
  };
  for (auto b : payload) {
    // Old bits may stay above the low ones: put masks to five bits, and the unsigned shift drops
    // the overflow.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      put(acc >> bits);
    }
  }
  // 272 bits leave 2 after 54 symbols; they are shifted left by 3, so the last symbol ends in zero
  // bits, as decode_base32 demands.
  if (bits > 0) put(acc << (5 - bits));
  secure_wipe(payload.data(), payload.size());
  return SecretString::adopt(text);
}

StorageResult<RecoveryKey> parse_recovery_key(std::string_view text) {
  std::string clean;
  // Declared after clean, so it is destroyed first and wipes a string that still exists.
  WipeOnExit wipe{clean};
  normalise(text, clean);
  if (clean.size() < kPrefix.size() || std::string_view(clean).substr(0, kPrefix.size()) != kPrefix)
    return std::unexpected(StorageError::internal("Recovery key must start with TQRW prefix"));
  auto payload = decode_base32(std::string_view(clean).substr(kPrefix.size()));
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (payload->size() != kPayloadSize)
    return std::unexpected(StorageError::internal("Invalid recovery key length: expected 34 bytes, got " +
                                                  std::to_string(payload->size())));
  // Always has a value: the length check above guarantees the 32 bytes.
  auto key = SecretKey::from_bytes(payload->span().first(SecretKey::kSize));
  Digest digest = sha256(key->span());
  // Catches typing mistakes; with 16 bits, about one random error in 65536 still passes.
  bool matches = digest[0] == payload->data()[SecretKey::kSize] && digest[1] == payload->data()[SecretKey::kSize + 1];
  secure_wipe(digest.data(), digest.size());
  if (!matches) return std::unexpected(StorageError::internal("Recovery key checksum verification failed"));
  return RecoveryKey{std::move(*key)};
}

}  // namespace vm
