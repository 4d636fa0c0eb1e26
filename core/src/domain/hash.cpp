#include "domain/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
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

// Fetched once: a digest or MAC named by EVP_sha256() or HMAC() is looked up in the
// library's method store on every call, under a lock that the threads of a backup, each
// hashing and sealing its own files, all take several times a file.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A context with the digest set and no key, copied for each MAC: the copy is keyed, used
// and freed (wiped) within the call, so no key outlives it.
const EVP_MAC_CTX* hmac_sha256_template() {
  static EVP_MAC_CTX* ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) {
  Digest out;
  unsigned int len = 0;
  const EVP_MD* md = sha256_algorithm();
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) broken("SHA-256");
  return out;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  const EVP_MAC_CTX* base = hmac_sha256_template();
  if (base == nullptr) broken("HMAC-SHA256");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(base), &EVP_MAC_CTX_free);
  Digest out;
  std::size_t len = 0;
  // A null key would mean "keep the context's key", and the copy has none: an empty key is
  // still a key.
  static constexpr std::uint8_t kEmptyKey = 0;
  const std::uint8_t* key_bytes = key.empty() ? &kEmptyKey : key.data();
  if (!ctx || EVP_MAC_init(ctx.get(), key_bytes, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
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
