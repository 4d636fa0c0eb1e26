/*
 * Keeps access tokens in a map behind a mutex. The methods find a token by the key that
 * storage_token_key builds, and token_lifetime reads from the token reply the lifetime that keep
 * needs.
 */
#include "adapters/http/shared_tokens.h"

#include <array>

#include "api_types/hex.h"
#include "api_types/providers.h"
#include "domain/hash.h"
#include "domain/random.h"

namespace vm::http {

SharedTokens& SharedTokens::process() {
  static SharedTokens* tokens = new SharedTokens();
  return *tokens;
}

std::optional<SecretString> SharedTokens::fresh(const std::string& key, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(key);
  // With 60 seconds left a token already counts as stale, with 61 it is handed out; a stale one
  // stays in the map until replaced or forgotten.
  if (it == tokens_.end() || it->second.expires - now <= kReuseMargin) return std::nullopt;
  return it->second.token.clone();
}

void SharedTokens::keep(const std::string& key, const SecretString& token, std::chrono::seconds lifetime,
                        Clock::time_point now) {
  std::lock_guard lock(mutex_);
  tokens_.insert_or_assign(key, Kept{token.clone(), now + lifetime});
}

void SharedTokens::forget(const std::string& key, const SecretString& token) {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(key);
  // Another adaptor may have kept a newer token meanwhile; comparing stops a late refusal of the
  // old one from erasing it.
  if (it != tokens_.end() && it->second.token.view() == token.view()) tokens_.erase(it);
}

std::optional<std::chrono::seconds> token_lifetime(std::string_view reply_body) {
  auto lifetime = json::from_json_bytes<api::oauth::TokenLifetime>(reply_body);
  if (!lifetime || !lifetime->expires_in || *lifetime->expires_in <= 0) return std::nullopt;
  return std::chrono::seconds(*lifetime->expires_in);
}

std::string storage_token_key(std::string_view token_url, std::string_view client_id, const SecretString& refresh_token,
                              const Uuid& storage_id) {
  // Made once per process: calls must share it, or equal refresh tokens would give different keys
  // and no token would be found again.
  static const std::array<std::uint8_t, 32> process_key = [] {
    std::array<std::uint8_t, 32> k{};
    fill_thread_random(k);
    return k;
  }();
  return std::string(token_url) + "\n" + std::string(client_id) + "\n" +
         hex_encode(hmac_sha256(process_key, as_bytes(refresh_token.view()))) + "\n" + storage_id.to_string();
}

}  // namespace vm::http
