#pragma once
// SHA-256, HMAC-SHA256 and HKDF-SHA256 over byte spans, and lower-case hexadecimal text.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "domain/secret_key.h"

namespace vm {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HKDF-SHA256 extract without salt (32 zero bytes) over `input`, then expand with `info`
// to 32 bytes. The error is the library's text; nothing partial is left behind.
std::expected<SecretKey, std::string> hkdf_sha256(std::span<const std::uint8_t> input, std::string_view info);

// Two digits per byte, high nibble first, "0123456789abcdef".
std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace vm
