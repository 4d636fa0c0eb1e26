#include "domain/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "domain/openssl_error.h"
#include "domain/secret.h"

namespace vm {
namespace {

std::string last_openssl_error() { return take_openssl_error("unknown OpenSSL failure"); }

// Digest and MAC of fixed algorithms over memory do not fail short of a broken library.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fatal: %s failed: %s\n", what, last_openssl_error().c_str());
  std::abort();
}

// SHA-256 and HMAC-SHA256 run on the library's plain SHA-256 functions over a state on the
// stack. The EVP forms allocate a context for every digest (OpenSSL 3.0 frees and allocates
// it again even on a reused one), and the MAC copied from a template a dozen blocks: about
// forty allocations a file for the chunk's nonce and the blind indexes of its name. These
// functions are deprecated in OpenSSL 3, not removed, and run the same code underneath.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

constexpr std::size_t kShaBlock = 64;

void digest_into(SHA256_CTX& ctx, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t* out) {
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, a.data(), a.size()) != 1 ||
      SHA256_Update(&ctx, b.data(), b.size()) != 1 || SHA256_Final(out, &ctx) != 1)
    broken("SHA-256");
}

#pragma GCC diagnostic pop

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) {
  Digest out;
  SHA256_CTX ctx;
  digest_into(ctx, data, {}, out.data());
  secure_wipe(&ctx, sizeof ctx);  // some callers hash keys
  return out;
}

// The MAC's keyed states (the padded key, the inner digest, the digest's state) live on the
// stack and are wiped before the call returns, so no key outlives it.
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, kShaBlock> pad{};
  SHA256_CTX ctx;
  if (key.size() > kShaBlock)
    digest_into(ctx, key, {}, pad.data());
  else
    std::copy(key.begin(), key.end(), pad.begin());
  for (auto& b : pad) b ^= 0x36;
  Digest inner;
  digest_into(ctx, pad, message, inner.data());
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  Digest out;
  digest_into(ctx, pad, inner, out.data());
  secure_wipe(pad.data(), pad.size());
  secure_wipe(inner.data(), inner.size());
  secure_wipe(&ctx, sizeof ctx);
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
