/*
 * Makes the random values of one sign-in attempt: a secret verifier, the SHA-256 challenge derived
 * from it, and an independent state.
 */
#include "sign_in/oauth_pkce.h"

#include <array>

#include "api_types/base64.h"
#include "domain/hash.h"
#include "domain/random.h"

namespace vm::desktop {

std::string pkce_s256_challenge(std::string_view code_verifier) {
  return base64url_encode(sha256(as_bytes(code_verifier)));
}

PkceValues make_pkce_values() {
  // 64 bytes encode to 86 characters unpadded, within PKCE's range of 43 to 128.
  SecretBytes verifier_bytes(64);
  fill_thread_random(verifier_bytes.span());
  std::string verifier = base64url_encode(verifier_bytes.span());
  std::array<std::uint8_t, 32> state_bytes{};
  fill_thread_random(state_bytes);
  PkceValues out;
  out.code_challenge = pkce_s256_challenge(verifier);
  out.code_verifier = SecretString::adopt(verifier);
  out.state = base64url_encode(state_bytes);
  return out;
}

}  // namespace vm::desktop
