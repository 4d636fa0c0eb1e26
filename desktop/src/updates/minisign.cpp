/*
 * Parses minisign public keys and signature files and verifies a package against them with
 * OpenSSL. Both parsers split the text with lines_of, check the comment prefixes, and pass the
 * Base64 lines through decode, which enforces an exact length before fields are copied out at
 * fixed offsets. verify_minisign then takes the two parsed values: it compares key ids, checks the
 * signature over the package, and last the global signature over signature and comment. A trusted
 * comment is proven only once that whole call has succeeded; parsing alone says nothing about it.
 */
#include "updates/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "api_types/base64.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The text split at line feeds; a last line without one counts only when it is not empty.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb" and "a\nb\n" both give two lines,
  // "a\n\n" gives "a" and an empty one, and a "\r" stays part of its line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text, std::size_t size,
                                                             std::string_view what) {
  auto bytes = base64_decode_strict(text);
  if (!bytes) return std::unexpected(std::string(what) + " is not Base64: " + bytes.error());
  // The exact size is what lets the parsers index and copy from the record without further bounds
  // checks.
  if (bytes->size() != size)
    return std::unexpected(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes, not " +
                           std::to_string(size));
  return bytes;
}

// False covers a failed setup as well as a mismatch, so an OpenSSL error can never pass as a valid
// signature.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL then accepts only the
  // one-shot EVP_DigestVerify, with the whole message in memory.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because a mismatch gives 0 and other errors may give a negative value, which
  // would count as true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::expected<std::array<std::uint8_t, 64>, std::string> blake2b512(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size())
    return std::unexpected(std::string("cannot compute the package's digest"));
  return digest;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_key_file) {
  auto file = base64_decode_strict(base64_key_file);
  if (!file) return std::unexpected("The update key is not Base64: " + file.error());
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  // Tested on the raw text, since lines_of gives the same lines with or without the last feed. The
  // empty test must come first: back() needs a character.
  if (text.empty() || text.back() != '\n')
    return std::unexpected(std::string("The update key must end with a line feed"));
  auto lines = lines_of(text);
  if (lines.size() != 2) return std::unexpected(std::string("The update key must hold a comment line and a key line"));
  if (!lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("The update key's first line is not a key file's comment"));
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. The id thus fills offsets 2
  // to 9 and the key 10 to 41.
  auto record = decode(lines[1], 42, "The update key's key line");
  if (!record) return std::unexpected(record.error());
  if ((*record)[0] != 'E' || (*record)[1] != 'd')
    return std::unexpected(std::string("The update key is not an Ed25519 key"));
  MinisignPublicKey key;
  std::copy_n(record->begin() + 2, 8, key.key_id.begin());
  std::copy_n(record->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view signature_file) {
  auto lines = lines_of(signature_file);
  // Exactly four, so a blank line added at the end makes a fifth and is refused.
  if (lines.size() != 4) return std::unexpected(std::string("The update signature must hold four lines"));
  if (!lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("The update signature's first line is not its comment"));
  if (!lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("The update signature's third line is not its trusted comment"));
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature, which starts at
  // offset 10.
  auto record = decode(lines[1], 74, "The update signature");
  if (!record) return std::unexpected(record.error());
  auto global = decode(lines[3], 64, "The update signature's global signature");
  if (!global) return std::unexpected(global.error());
  MinisignSignature out;
  if ((*record)[0] != 'E' || ((*record)[1] != 'd' && (*record)[1] != 'D'))
    return std::unexpected(std::string("The update signature is not an Ed25519 signature"));
  out.prehashed = (*record)[1] == 'D';
  std::copy_n(record->begin() + 2, 8, out.key_id.begin());
  std::copy_n(record->begin() + 10, 64, out.signature.begin());
  // Kept without its prefix, because the global signature is checked over the comment's own bytes
  // only.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> message) {
  // Gives a clearer error than a failed check would; a matching id proves nothing by itself, the
  // signatures decide.
  if (signature.key_id != key.key_id) return std::unexpected(std::string("The update was signed with another key"));
  bool valid = false;
  if (signature.prehashed) {
    auto digest = blake2b512(message);
    if (!digest) return std::unexpected(digest.error());
    // With a prehashed signature the signed message is the 64-byte digest, not the package.
    valid = ed25519_verify(key.key, signature.signature, *digest);
  } else {
    valid = ed25519_verify(key.key, signature.signature, message);
  }
  if (!valid) return std::unexpected(std::string("The update's signature does not match the package"));
  // The order is fixed by the format: the 64 signature bytes, then the comment with no separator,
  // so a 20-character ASCII comment gives 84 bytes.
  std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
  covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, covered))
    return std::unexpected(std::string("The update signature's trusted comment does not match its signature"));
  return {};
}

}  // namespace vm::desktop
