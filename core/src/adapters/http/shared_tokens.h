#pragma once
// Access tokens shared by the adaptors of one cloud-drive storage within the process. A
// backup builds an adaptor for every file it has in flight; each would otherwise ask the
// token endpoint for a token of its own. A token obtained by one is handed to the next as
// long as it stays valid for more than kReuseMargin more; a token a provider refused is
// forgotten, so the next adaptor asks for a new one.
//
// Keys name the storage and the sign-in it was built from (storage_token_key), so tokens of
// another account or of an older sign-in are never handed out. Tokens are kept in wiping
// buffers and never logged.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/uuid.h"
#include "domain/secret.h"

namespace vm::http {

inline constexpr std::chrono::seconds kReuseMargin{60};

class SharedTokens {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's store. Leaked: detached tasks may still use it while the process exits.
  static SharedTokens& process();

  // The token kept under `key` when it is valid for more than kReuseMargin after `now`.
  std::optional<SecretString> fresh(const std::string& key, Clock::time_point now = Clock::now()) const;
  // Keeps `token` under `key`, valid for `lifetime` from `now`, in place of any other.
  void keep(const std::string& key, const SecretString& token, std::chrono::seconds lifetime,
            Clock::time_point now = Clock::now());
  // Forgets the token under `key` when it is `token` (a later one stays).
  void forget(const std::string& key, const SecretString& token);

 private:
  struct Kept {
    SecretString token;
    Clock::time_point expires;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Kept> tokens_;
};

// The lifetime a token reply gives its access token ("expires_in"), if it gives one.
std::optional<std::chrono::seconds> token_lifetime(std::string_view reply_body);

// The key of one storage's tokens: the provider's token address, the client id and a keyed
// digest of the refresh token (so the key holds nothing that could be tried against
// guesses), and the storage id.
std::string storage_token_key(std::string_view token_url, std::string_view client_id, const SecretString& refresh_token,
                              const Uuid& storage_id);

}  // namespace vm::http
