#pragma once
// The built-in set of public root certificates that S3 connections trust, and nothing else:
// the system's certificate store plays no part. The table is generated at build time from
// the Mozilla root set (DER, in a fixed order).
#include <cstdint>
#include <span>
#include <string>

namespace vm::s3 {

extern const std::span<const std::span<const std::uint8_t>> BUILTIN_ROOT_CERTIFICATES;

// The certificates in table order, each as "-----BEGIN CERTIFICATE-----", the standard Base64
// of its DER in lines of 76 characters, "-----END CERTIFICATE-----"; every line ends with a
// line feed, with no blank line, carriage return or other text.
std::string pem_bundle(std::span<const std::span<const std::uint8_t>> certificates);
inline std::string builtin_pem_bundle() { return pem_bundle(BUILTIN_ROOT_CERTIFICATES); }

}  // namespace vm::s3
