/*
 * Seals a path with AES-256-GCM, computes an HMAC-SHA256 over the same plaintext, and opens such a
 * path again. Both directions share the constant metadata key and one layout: the ciphertext is
 * followed by its 16-byte tag, while the 12-byte nonce travels separately. A change to that layout
 * has to be made in both functions.
 */
#include "support/backup/path_encryptor.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace vm::test {
namespace {

constexpr std::array<std::uint8_t, 32> kMetadataKey{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> kIndexKey{32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                                 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

PathEncryptor aes_gcm_path_encryptor() {
  return [](std::string_view path) -> StorageResult<EncryptedPath> {
    EncryptedPath out;
    out.nonce.resize(12);
    if (RAND_bytes(out.nonce.data(), 12) != 1) return std::unexpected(StorageError::internal("Encryption failed"));
    Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // GCM keeps the plaintext's length, so only the tag is added: a 10-byte path gives 26 bytes,
    // with the tag at offset 10.
    out.ciphertext.resize(path.size() + 16);
    int n = 0, tail = 0;
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kMetadataKey.data(), out.nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &n, reinterpret_cast<const unsigned char*>(path.data()),
                          static_cast<int>(path.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + n, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.ciphertext.data() + path.size()) == 1;
    if (!ok) return std::unexpected(StorageError::internal("Encryption failed"));
    // The index takes no nonce, so equal paths give equal indexes although their ciphertexts
    // differ.
    out.blind_index.resize(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), kIndexKey.data(), kIndexKey.size(), reinterpret_cast<const unsigned char*>(path.data()),
         path.size(), out.blind_index.data(), &len);
    return out;
  };
}

std::string decrypt_test_path(const Bytes& ciphertext, const Bytes& nonce) {
  // Checked before the subtraction below, which would wrap around for fewer than 16 bytes. Exactly
  // 16 bytes is a sealed empty path, whose result looks the same as a failure.
  if (ciphertext.size() < 16 || nonce.size() != 12) return {};
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(ciphertext.size() - 16, '\0');
  std::array<std::uint8_t, 16> tag{};
  std::copy(ciphertext.end() - 16, ciphertext.end(), tag.begin());
  int n = 0, tail = 0;
  // The tag has to be set before the final call, which is where it is compared; until then the
  // decrypted bytes are unauthenticated, so they are returned only when every step succeeded.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kMetadataKey.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, ciphertext.data(),
                              static_cast<int>(out.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  return ok ? out : std::string();
}

}  // namespace vm::test
