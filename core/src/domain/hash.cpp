#include "domain/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "domain/openssl_error.h"

namespace vm {
namespace {

std::string last_openssl_error() { return take_openssl_error("unknown OpenSSL failure"); }

// Digest and MAC of fixed algorithms over memory do not fail short of a broken library.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fatal: %s failed: %s\n", what, last_openssl_error().c_str());
  std::abort();
}

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) {
  Digest out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) broken("SHA-256");
  return out;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Digest out;
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len) ==
      nullptr)
    broken("HMAC-SHA256");
  return out;
}

std::expected<SecretKey, std::string> hkdf_sha256(std::span<const std::uint8_t> input, std::string_view info) {
  EVP_KDF* kdf = hkdf_algorithm();
  if (kdf == nullptr) return std::unexpected(last_openssl_error());
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), &EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(last_openssl_error());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input.data()), input.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretKey out;
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    out = SecretKey();
    return std::unexpected(last_openssl_error());
  }
  return out;
}

}  // namespace vm
