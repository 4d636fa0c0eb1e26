#pragma once
// Signatures of update packages in the format of the minisign tool (Ed25519):
//
//   public key file   "untrusted comment: ...\n" + Base64("Ed" | key id (8) | public key (32)) + "\n"
//   signature file    "untrusted comment: ...\n"
//                     Base64(algorithm (2) | key id (8) | signature (64)) + "\n"
//                     "trusted comment: " + comment + "\n"
//                     Base64(global signature (64)) + "\n"
//
// The algorithm "Ed" signs the file itself, "ED" its BLAKE2b-512 digest. The global
// signature covers the signature and the trusted comment, so the comment cannot be edited
// without the secret key. Verification is OpenSSL's Ed25519.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vm::desktop {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key as the build configures it: the Base64 of the whole key file. The comment line
// is "untrusted comment: ..." (the tool writes the key id in it without leading zeros, so
// its length varies); both lines end with a line feed.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_key_file);

// The text of a signature file (lines ended by a line feed; the last one may lack it).
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view signature_file);

// The signature over `message` and the global signature over signature and trusted
// comment, both by `key`; the error names what does not hold.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> message);

}  // namespace vm::desktop
