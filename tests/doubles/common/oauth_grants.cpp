/*
 * Hands out random authorisation codes and tokens, keeps what each was granted for, and tells
 * whether one still holds. A code moves from codes_ to redeemed_ at its first redemption, which
 * gives the pending record back; issuing tokens from that record is left to the caller. The codes
 * have one mutex and each TokenSet its own, so no method here holds two locks at once. The free
 * functions supply the random text, the PKCE hash and the parsing of bearer headers and scopes.
 */
#include "doubles/common/oauth_grants.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace vm::test {
namespace {

// Written here rather than taken from the product, so that a fault in the product's
// encoder cannot agree with itself.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters, highest six bits first; the one or two
  // bytes left over are handled below.
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left gives two characters and no '=' fill: 0xFF becomes "_w", the second character
  // carrying the last two bits followed by four zero bits.
  if (size - i == 1) {
    std::uint32_t v = data[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (size - i == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace

std::string OAuthGrants::issue_code(PendingCode pending, std::string_view prefix) {
  // 30 random bytes divide evenly by three, so the text after the prefix is 40 characters. It is
  // made before the lock is taken, which then covers only the map.
  std::string code = random_token(prefix, 30);
  std::lock_guard lock(mutex_);
  codes_.emplace(code, std::move(pending));
  return code;
}

std::expected<PendingCode, CodeRefusal> OAuthGrants::redeem_code(const std::string& code, std::string_view client_id,
                                                                 std::string_view redirect_uri,
                                                                 const std::optional<std::string>& verifier) {
  std::lock_guard lock(mutex_);
  // Must come before the lookup in codes_: a used code has been erased from there and would
  // otherwise be reported as Unknown.
  if (redeemed_.contains(code)) return std::unexpected(CodeRefusal::AlreadyRedeemed);
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::unexpected(CodeRefusal::Unknown);
  // Copied out first, because the erase below invalidates the iterator.
  PendingCode pending = it->second;
  codes_.erase(it);
  // The code is spent before the client, redirect URI and verifier are compared, so a second try
  // with the right values after a mismatch gets AlreadyRedeemed.
  redeemed_.emplace(code, true);
  if (pending.grant.client_id != client_id) return std::unexpected(CodeRefusal::ClientMismatch);
  if (pending.redirect_uri != redirect_uri) return std::unexpected(CodeRefusal::RedirectMismatch);
  // Without a challenge the verifier is not looked at, even when one was sent.
  if (!pending.code_challenge.empty()) {
    if (!verifier) return std::unexpected(CodeRefusal::VerifierMissing);
    if (!valid_pkce_text(*verifier)) return std::unexpected(CodeRefusal::VerifierMalformed);
    if (s256_challenge(*verifier) != pending.code_challenge) return std::unexpected(CodeRefusal::VerifierMismatch);
  }
  return pending;
}

std::string OAuthGrants::TokenSet::issue(OAuthGrant grant) {
  std::string token = random_token(prefix_, 32);
  std::lock_guard lock(mutex_);
  valid_.emplace(token, std::move(grant));
  // Revoking removes a token from valid_ but not from here, which is how issued() can still list
  // it.
  order_.push_back(token);
  return token;
}

// Returns a copy, so the result stays usable after the lock is released and the token revoked.
std::optional<OAuthGrant> OAuthGrants::TokenSet::grant(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = valid_.find(token);
  if (it == valid_.end()) return std::nullopt;
  return it->second;
}

void OAuthGrants::TokenSet::revoke(std::string_view token) {
  std::lock_guard lock(mutex_);
  // A token that was never issued, or is already revoked, is passed over silently.
  if (auto it = valid_.find(token); it != valid_.end()) valid_.erase(it);
}

void OAuthGrants::TokenSet::revoke_all() {
  std::lock_guard lock(mutex_);
  valid_.clear();
}

std::vector<std::string> OAuthGrants::TokenSet::issued() const {
  std::lock_guard lock(mutex_);
  return order_;
}

std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // SHA-256 fills 32 of the buffer's bytes, so the challenge is 43 characters long.
  return base64url(digest, size);
}

bool valid_pkce_text(std::string_view text) {
  // The cast to unsigned char matters: isalnum is undefined for negative values, which bytes above
  // 127 have where char is signed.
  return text.size() >= 43 && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
         });
}

std::string random_token(std::string_view prefix, std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  return std::string(prefix) + base64url(raw.data(), raw.size());
}

std::optional<std::string> bearer_token(const httplib::Request& req) {
  if (!req.has_header("Authorization")) return std::nullopt;
  std::string value = req.get_header_value("Authorization");
  // Seven is the length of "bearer " with its space. A value of exactly that length gives an empty
  // token rather than nullopt.
  if (value.size() < 7) return std::nullopt;
  std::string scheme = value.substr(0, 7);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "bearer ") return std::nullopt;
  return value.substr(7);
}

bool has_scope(const std::vector<std::string>& scopes, std::string_view scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

std::vector<std::string> split_scopes(std::string_view scope_text) {
  std::vector<std::string> out;
  while (!scope_text.empty()) {
    auto space = scope_text.find(' ');
    // A space at the very front means a leading or doubled space, which adds no empty scope: "a
    // b" gives "a" and "b".
    if (space != 0) out.emplace_back(scope_text.substr(0, space));
    if (space == std::string_view::npos) break;
    scope_text.remove_prefix(space + 1);
  }
  return out;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace vm::test
