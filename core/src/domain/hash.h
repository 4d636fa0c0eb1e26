#pragma once
// SHA-256, HMAC-SHA256 and HKDF-SHA256 over byte spans (hex_encode, from api_types/hex.h,
// writes their digests as text).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "api_types/hex.h"
#include "base/bytes.h"
#include "domain/secret_key.h"

namespace vm {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HKDF-SHA256 extract without salt (32 zero bytes) over `input`, then expand with `info`
// to 32 bytes. The error is the library's text; nothing partial is left behind.
std::expected<SecretKey, std::string> hkdf_sha256(std::span<const std::uint8_t> input, std::string_view info);

}  // namespace vm
