/*
 * Encrypts and decrypts byte buffers with AES-256-GCM through OpenSSL contexts. A key enters
 * either once, into a prepared context that is copied for each call, or afresh into a context made
 * for a single call; from there both ways share the same steps for decrypting, and for encrypting
 * into a new buffer. Each operation then sets the nonce, runs the data through in pieces and
 * finishes with the tag. Lengths are checked before any decryption starts, since the later steps
 * subtract the tag size and read a full nonce without looking again.
 */
#include "domain/encryption.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <string>

#include "api_types/base64.h"
#include "domain/openssl_error.h"
#include "domain/random.h"

namespace vm {

// Holds a context with the key set but no nonce. After create it is only copied from, never run,
// which is what lets several threads share it. The destructor also covers a create that fails
// halfway: freeing a null context does nothing.
struct Encryptor::Prepared {
  ~Prepared() { EVP_CIPHER_CTX_free(ctx); }  // clears the key schedule
  EVP_CIPHER_CTX* ctx = nullptr;
};

namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched on the first call and kept for the life of the process; initialisation of a local static
// is thread-safe. A failed fetch stays null, so callers test the result each time.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

std::string openssl_error_text() { return take_openssl_error("aead::Error"); }

StorageError encryption_failed(std::string cause) {
  return StorageError::internal("Encryption failed", make_cause("AeadError", std::move(cause)));
}

// EVP lengths are int: feed large inputs in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// GCM gives out as many bytes as it takes in, so any other count is treated as a failure. An input
// of 2.5 GiB goes through as 1 GiB, 1 GiB and 0.5 GiB; an empty one makes no call and succeeds.
// `in` and `out` may be the same address.
bool update(EVP_CIPHER_CTX* ctx, bool encrypting, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  for (std::size_t done = 0; done < n;) {
    int piece = static_cast<int>(std::min(n - done, kPiece));
    int written = 0;
    int ok = encrypting ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, piece)
                        : EVP_DecryptUpdate(ctx, out + done, &written, in + done, piece);
    if (ok != 1 || written != piece) return false;
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

// A per-call context holding a copy of the prepared key schedule.
CtxPtr start(const EVP_CIPHER_CTX* prepared) {
  // Null when either the allocation or the copy fails; the callers test for it before they use the
  // context.
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (ctx && EVP_CIPHER_CTX_copy(ctx.get(), prepared) != 1) ctx.reset();
  return ctx;
}

// A context keyed for one call, for the stateless forms: a prepared key copied for a single
// use would cost a second context. Freeing it clears the key schedule.
CtxPtr keyed(std::span<const std::uint8_t> key) {
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const EVP_CIPHER* cipher = aes_256_gcm();
  // The key is set without a nonce. GCM runs the block cipher forwards in both directions, so this
  // encrypting set-up serves decryption as well.
  if (ctx && (cipher == nullptr || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr) != 1))
    ctx.reset();
  return ctx;
}

// Accepts a null context and reports it as a failed encryption, so callers can hand over the
// result of start or keyed unchecked. The nonce is taken by value because it moves into the
// result.
StorageResult<EncryptedData> seal_with(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> plaintext, Bytes nonce) {
  // Null for cipher and key keeps those already in the context; only the nonce is new.
  if (ctx == nullptr || EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1)
    return std::unexpected(encryption_failed(openssl_error_text()));
  Bytes out(plaintext.size() + kTagSize);
  int final_len = 0;
  // The tag exists only once the final step has run, so the order is fixed. GCM holds back no
  // partial block, hence a final length of 0, and the tag goes right behind the ciphertext.
  if (!update(ctx, true, plaintext.data(), plaintext.size(), out.data()) ||
      EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1)
    return std::unexpected(encryption_failed(openssl_error_text()));
  return EncryptedData{std::move(nonce), std::move(out)};
}

// Has to pass before open_with: with fewer than 16 bytes the subtraction there would wrap round,
// and a short nonce would be read past its end.
StorageResult<void> check_open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext) {
  if (nonce.size() != kNonceSize)
    return std::unexpected(
        StorageError::internal("Invalid nonce length: expected 12 bytes, got " + std::to_string(nonce.size())));
  if (ciphertext.size() < kTagSize) return std::unexpected(encryption_failed("ciphertext shorter than the tag"));
  return {};
}

// After check_open.
StorageResult<void> open_with(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
  // A 48-byte ciphertext splits into a 32-byte body and the tag at offset 32.
  std::size_t body = ciphertext.size() - kTagSize;
  if (ctx == nullptr || EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1)
    return std::unexpected(encryption_failed(openssl_error_text()));
  // The library takes the expected tag through a non-const pointer but does not write it.
  auto* tag = const_cast<std::uint8_t*>(ciphertext.data() + body);
  int final_len = 0;
  // The plaintext is written to `out` before anything is verified. The expected tag must be set
  // before the final call, because that call does the comparison.
  bool ok = update(ctx, false, ciphertext.data(), body, out.data()) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + body, &final_len) == 1 && final_len == 0;
  if (!ok) {
    // Unauthenticated plaintext never leaves.
    secure_wipe(out.data(), out.size());
    // The cause has a fixed text, so whatever OpenSSL queued is dropped; left there, it would turn
    // up in the report of a later failure on this thread.
    ERR_clear_error();
    return std::unexpected(encryption_failed("tag mismatch"));
  }
  return {};
}

StorageResult<void> check_key(std::span<const std::uint8_t> key) {
  if (key.size() != 32)
    return std::unexpected(StorageError::internal(
        "Invalid key length",
        make_cause("InvalidLength", "expected a 32-byte key, got " + std::to_string(key.size()) + " bytes")));
  return {};
}

// Gives 0 for an input too short to hold a tag, so a buffer can be sized before check_open has
// refused that input.
std::size_t plaintext_size(std::span<const std::uint8_t> ciphertext) {
  return ciphertext.size() >= kTagSize ? ciphertext.size() - kTagSize : 0;
}

}  // namespace

Base64EncryptedData EncryptedData::to_base64() const {
  return {base64_encode(nonce), base64_encode(ciphertext), EncryptionAlgorithm::Aes256Gcm};
}

StorageResult<EncryptedData> EncryptedData::from_base64(const Base64EncryptedData& wire) {
  auto nonce = base64_decode_strict(wire.nonce);
  if (!nonce)
    return std::unexpected(
        StorageError::internal("failed to decode base64 nonce", make_cause("Base64", nonce.error())));
  auto ciphertext = base64_decode_strict(wire.ciphertext);
  if (!ciphertext)
    return std::unexpected(
        StorageError::internal("failed to decode base64 ciphertext", make_cause("Base64", ciphertext.error())));
  return EncryptedData{std::move(*nonce), std::move(*ciphertext)};
}

StorageResult<Encryptor> Encryptor::create(std::span<const std::uint8_t> key) {
  if (auto bad = check_key(key); !bad) return std::unexpected(std::move(bad.error()));
  // The shared pointer owns the context from the start, so the error return below frees it.
  auto prepared = std::make_shared<Prepared>();
  prepared->ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (prepared->ctx == nullptr || cipher == nullptr ||
      EVP_EncryptInit_ex2(prepared->ctx, cipher, key.data(), nullptr, nullptr) != 1)
    return std::unexpected(encryption_failed(openssl_error_text()));
  return Encryptor(std::move(prepared));
}

StorageResult<EncryptedData> Encryptor::encrypt(std::span<const std::uint8_t> plaintext) const {
  Bytes nonce(kNonceSize);
  fill_thread_random(nonce);
  return seal(plaintext, std::move(nonce));
}

StorageResult<Bytes> Encryptor::encrypt_in_place(std::span<std::uint8_t> buffer, std::size_t plaintext_size) const {
  Bytes nonce(kNonceSize);
  fill_thread_random(nonce);
  if (auto sealed = encrypt_in_place(buffer, plaintext_size, nonce); !sealed)
    return std::unexpected(std::move(sealed.error()));
  return nonce;
}

// Bytes of `buffer` beyond the plaintext and its tag are left as they are.
StorageResult<void> Encryptor::encrypt_in_place(std::span<std::uint8_t> buffer, std::size_t plaintext_size,
                                                std::span<const std::uint8_t> nonce) const {
  if (buffer.size() < plaintext_size + kTagSize)
    return std::unexpected(encryption_failed("no room for the tag after the plaintext"));
  if (nonce.size() != kNonceSize)
    return std::unexpected(
        StorageError::internal("Invalid nonce length: expected 12 bytes, got " + std::to_string(nonce.size())));
  CtxPtr ctx = start(prepared_->ctx);
  int final_len = 0;
  // The cipher reads and writes the same bytes, which it allows for exactly equal buffers.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      !update(ctx.get(), true, buffer.data(), plaintext_size, buffer.data()) ||
      EVP_EncryptFinal_ex(ctx.get(), buffer.data() + plaintext_size, &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, buffer.data() + plaintext_size) != 1)
    return std::unexpected(encryption_failed(openssl_error_text()));
  return {};
}

StorageResult<EncryptedData> Encryptor::seal(std::span<const std::uint8_t> plaintext, Bytes nonce) const {
  // The temporary context lives until the end of this statement, so the raw pointer stays valid
  // throughout the call, and the context is freed straight after it.
  return seal_with(start(prepared_->ctx).get(), plaintext, std::move(nonce));
}

StorageResult<void> Encryptor::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext,
                                    std::span<std::uint8_t> out) const {
  if (auto ok = check_open(nonce, ciphertext); !ok) return ok;
  return open_with(start(prepared_->ctx).get(), nonce, ciphertext, out);
}

StorageResult<Bytes> Encryptor::decrypt(const EncryptedData& data) const {
  Bytes out(plaintext_size(data.ciphertext));
  if (auto ok = open(data.nonce, data.ciphertext, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Clears `data` on every failure, even for a nonce of the wrong length, where it still holds the
// untouched ciphertext. On success it shrinks by the 16 bytes of the tag.
StorageResult<void> Encryptor::decrypt_in_place(std::span<const std::uint8_t> nonce, Bytes& data) const {
  auto opened = decrypt_in_place(nonce, std::span<std::uint8_t>(data));
  if (!opened) {
    data.clear();
    return std::unexpected(std::move(opened.error()));
  }
  data.resize(*opened);
  return {};
}

StorageResult<std::size_t> Encryptor::decrypt_in_place(std::span<const std::uint8_t> nonce,
                                                       std::span<std::uint8_t> data) const {
  // The output starts where the ciphertext does but ends before the tag, which must stay intact
  // until it is compared. For 28 bytes of data, 12 are written and 12 is returned.
  std::span<std::uint8_t> out(data.data(), plaintext_size(data));
  if (auto ok = open(nonce, data, out); !ok) return std::unexpected(std::move(ok.error()));
  return out.size();
}

// Decrypts directly into the SecretBytes, so no copy of the plaintext is made in an ordinary
// buffer.
StorageResult<SecretBytes> Encryptor::decrypt_secret(const EncryptedData& data) const {
  SecretBytes out(plaintext_size(data.ciphertext));
  if (auto ok = open(data.nonce, data.ciphertext, out.span()); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

StorageResult<EncryptedData> encrypt_bytes(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key) {
  if (auto bad = check_key(key); !bad) return std::unexpected(std::move(bad.error()));
  Bytes nonce(kNonceSize);
  fill_os_random(nonce);
  return seal_with(keyed(key).get(), plaintext, std::move(nonce));
}

StorageResult<Bytes> decrypt_bytes(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> key) {
  if (auto bad = check_key(key); !bad) return std::unexpected(std::move(bad.error()));
  // Comes after the key check, so a bad key is reported ahead of a bad nonce or a short
  // ciphertext, and before the output is allocated.
  if (auto ok = check_open(nonce, ciphertext); !ok) return std::unexpected(std::move(ok.error()));
  Bytes out(plaintext_size(ciphertext));
  if (auto ok = open_with(keyed(key).get(), nonce, ciphertext, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace vm
