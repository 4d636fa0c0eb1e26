#pragma once
// The per-sign-in values of an OAuth 2.0 authorization-code flow with PKCE (RFC 7636, S256),
// shared by the Google and Microsoft sign-ins.
#include <string>
#include <string_view>

#include "domain/secret.h"

namespace vm::desktop {

struct PkceValues {
  SecretString code_verifier;  // 64 random bytes, unpadded Base64url: 86 characters
  std::string code_challenge;  // Base64url(SHA-256(verifier)) without fill: 43 characters
  std::string state;           // 32 random bytes, unpadded Base64url: 43 characters
};

// Fresh values from the cryptographically secure generator, drawn verifier first, then state.
PkceValues make_pkce_values();

// The S256 transform of a verifier's ASCII text.
std::string pkce_s256_challenge(std::string_view code_verifier);

}  // namespace vm::desktop
