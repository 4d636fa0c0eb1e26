#pragma once
// The per-sign-in values of an OAuth 2.0 authorization-code flow with PKCE (RFC 7636, method
// S256): a code verifier, its challenge, and the state that ties the browser's redirect to
// this very sign-in. All are unpadded Base64url text of random bytes from the operating
// system's generator.
#include <string>
#include <string_view>

#include "domain/secret.h"

namespace vm::desktop {

// 64 random bytes: 86 characters.
SecretString make_code_verifier();
// BASE64URL(SHA-256(ASCII(verifier))): 43 characters.
std::string code_challenge_s256(std::string_view verifier);
// 32 random bytes: 43 characters.
std::string make_oauth_state();

}  // namespace vm::desktop
