#pragma once
// The OAuth 2.0 book-keeping shared by the provider doubles: authorisation codes bound to
// the authorise step's client, redirect URI and PKCE challenge; access tokens and refresh
// tokens, each valid until revoked. Provider-specific error replies are the doubles' own.
// Thread-safe.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace vm::test {

struct OAuthGrant {
  std::string client_id;
  std::vector<std::string> scopes;
  std::string account;  // the provider's user id of the account that consented
};

struct PendingCode {
  OAuthGrant grant;
  std::string redirect_uri;    // exactly as the authorise step received it (decoded)
  std::string code_challenge;  // empty: the authorise step had none
  bool offline = false;        // a refresh token is issued with the access token
};

enum class CodeRefusal {
  Unknown,  // never issued
  AlreadyRedeemed,
  ClientMismatch,
  RedirectMismatch,
  VerifierMissing,
  VerifierMalformed,  // not 43 to 128 characters of A-Z a-z 0-9 - . _ ~
  VerifierMismatch,   // BASE64URL(SHA-256(verifier)) differs from the challenge
};

class OAuthGrants {
 public:
  // A new code: `prefix` then random Base64url.
  std::string issue_code(PendingCode pending, std::string_view prefix);
  // Checks in the order of CodeRefusal and uses the code up (also when refused after it
  // was found, as providers do).
  std::expected<PendingCode, CodeRefusal> redeem_code(const std::string& code, std::string_view client_id,
                                                      std::string_view redirect_uri,
                                                      const std::optional<std::string>& verifier);

  // Tokens of one kind, each valid until revoked.
  class TokenSet {
   public:
    explicit TokenSet(std::string prefix) : prefix_(std::move(prefix)) {}
    std::string issue(OAuthGrant grant);
    std::optional<OAuthGrant> grant(std::string_view token) const;
    void revoke(std::string_view token);
    void revoke_all();
    std::vector<std::string> issued() const;  // every one, in order, revoked ones included

   private:
    std::string prefix_;
    mutable std::mutex mutex_;
    std::map<std::string, OAuthGrant, std::less<>> valid_;
    std::vector<std::string> order_;
  };
  TokenSet access{"at."};
  TokenSet refresh{"rt."};

 private:
  std::mutex mutex_;
  std::map<std::string, PendingCode, std::less<>> codes_;
  std::map<std::string, bool, std::less<>> redeemed_;
};

// The token controls every provider double offers its tests.
class OAuthTokenControls {
 public:
  void revoke_access_token(std::string_view token) { grants_.access.revoke(token); }
  // Every request with a token issued so far is then refused as unauthenticated.
  void revoke_all_access_tokens() { grants_.access.revoke_all(); }
  // The token endpoint then refuses the token with invalid_grant.
  void revoke_refresh_token(std::string_view token) { grants_.refresh.revoke(token); }
  bool access_token_valid(std::string_view token) const { return grants_.access.grant(token).has_value(); }
  bool refresh_token_valid(std::string_view token) const { return grants_.refresh.grant(token).has_value(); }
  std::vector<std::string> access_tokens_issued() const { return grants_.access.issued(); }
  std::vector<std::string> refresh_tokens_issued() const { return grants_.refresh.issued(); }

 protected:
  OAuthGrants grants_;
};

// BASE64URL(SHA-256(ASCII(verifier))) without fill, the S256 method of RFC 7636.
std::string s256_challenge(std::string_view verifier);
bool valid_pkce_text(std::string_view text);  // 43 to 128 unreserved characters

// `prefix` followed by `bytes` random bytes in unpadded Base64url.
std::string random_token(std::string_view prefix, std::size_t bytes = 24);

// The credentials of an "Authorization: Bearer <token>" header (scheme in any letter case).
std::optional<std::string> bearer_token(const httplib::Request& req);

bool has_scope(const std::vector<std::string>& scopes, std::string_view scope);
std::vector<std::string> split_scopes(std::string_view scope_text);  // at spaces
std::string join_scopes(const std::vector<std::string>& scopes);

}  // namespace vm::test
