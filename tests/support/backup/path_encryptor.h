#pragma once
// A path encryptor for tests and benchmarks that does the product's work on a name: AES-256-GCM
// under a metadata key with a fresh random nonce, and an HMAC-SHA256 blind index under an
// index key (fixed test keys).
#include "applications/backup/filesystem_scan.h"

namespace vm::test {

PathEncryptor aes_gcm_path_encryptor();

// Decrypts what aes_gcm_path_encryptor produced; empty on failure.
std::string decrypt_test_path(const Bytes& ciphertext, const Bytes& nonce);

}  // namespace vm::test
