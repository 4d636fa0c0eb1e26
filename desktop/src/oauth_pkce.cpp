#include "oauth_pkce.h"

#include <array>

#include "api_types/base64.h"
#include "domain/hash.h"
#include "domain/random.h"

namespace vm::desktop {
namespace {

template <std::size_t N>
std::string random_base64url() {
  std::array<std::uint8_t, N> bytes{};
  fill_os_random(bytes);
  std::string text = base64url_encode(bytes);
  secure_wipe(bytes.data(), bytes.size());
  return text;
}

}  // namespace

SecretString make_code_verifier() {
  std::string text = random_base64url<64>();
  return SecretString::adopt(text);
}

std::string code_challenge_s256(std::string_view verifier) { return base64url_encode(sha256(as_bytes(verifier))); }

std::string make_oauth_state() { return random_base64url<32>(); }

}  // namespace vm::desktop
