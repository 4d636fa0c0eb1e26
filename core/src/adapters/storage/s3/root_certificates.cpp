/*
 * Joins DER certificates into one PEM text, each base64-encoded between its own markers; an empty
 * list gives an empty string.
 */
#include "adapters/storage/s3/root_certificates.h"

#include <string_view>

#include "api_types/base64.h"

namespace vm::s3 {

std::string pem_bundle(std::span<const std::span<const std::uint8_t>> certificates) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----\n";
  constexpr std::string_view end = "-----END CERTIFICATE-----\n";
  constexpr std::size_t width = 76;
  std::string out;
  for (const auto& der : certificates) {
    std::string b64 = base64_encode(der);
    out.reserve(out.size() + begin.size() + b64.size() + b64.size() / width + 1 + end.size());
    out += begin;
    for (std::size_t i = 0; i < b64.size(); i += width) {
      // append stops at the end of b64, so 100 characters give lines of 76 and 24.
      out.append(b64, i, width);
      out.push_back('\n');
    }
    out += end;
  }
  return out;
}

}  // namespace vm::s3
