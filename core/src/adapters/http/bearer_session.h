#pragma once
// BearerSession: the OAuth access token of one cloud drive adaptor and the rule every
// operation follows with it: run with the current token; when the provider refuses that
// token, obtain a new one once and run once more. Nothing else is retried.
//
// A session may share its tokens with the other adaptors of its storage (shared_tokens.h):
// it then starts from a shared token that is still fresh, offers every token it obtains to
// them, and withdraws a token the provider refused.
//
// The token sits behind its own lock, which is never held across a request: each attempt
// gets a copy. Any number of threads may use one session.
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "adapters/http/shared_tokens.h"
#include "domain/secret.h"
#include "log/log.h"

namespace vm::http {

class BearerSession {
 public:
  // Shares this session's tokens under `key` (set once, before the session is used).
  void share_as(std::string key) { shared_key_ = std::move(key); }

  // Takes the shared token when one is fresh enough: true, and no refresh is needed.
  bool adopt_shared() const {
    if (shared_key_.empty()) return false;
    auto token = SharedTokens::process().fresh(shared_key_);
    if (!token) return false;
    store(std::move(*token));
    return true;
  }

  // A copy of the current token (empty before the first refresh); never fails, never refreshes.
  SecretString access_token() const {
    std::shared_lock lock(mutex_);
    return token_.clone();
  }
  // The token a successful refresh obtained; with its lifetime (when the provider gave one)
  // it is offered to the storage's other adaptors.
  void store(SecretString token, std::optional<std::chrono::seconds> lifetime = std::nullopt) const {
    if (!shared_key_.empty() && lifetime) SharedTokens::process().keep(shared_key_, token, *lifetime);
    std::unique_lock lock(mutex_);
    token_ = std::move(token);
  }

  // Runs `attempt(token)`. When it fails with an error whose is_unauthorized() holds, logs
  // `warning` at Warn under `log_target`, calls `refresh()` (which stores the new token) and
  // runs `attempt` once more; a failed refresh is the result instead.
  template <class Attempt, class Refresh>
  auto with_one_refresh(std::string_view log_target, std::string_view warning, Attempt&& attempt,
                        Refresh&& refresh) const -> decltype(attempt(SecretString())) {
    SecretString token = access_token();
    auto result = attempt(token);
    if (result || !result.error().is_unauthorized()) return result;
    log::warn(log_target, warning);
    if (!shared_key_.empty()) SharedTokens::process().forget(shared_key_, token);
    if (auto refreshed = refresh(); !refreshed) return std::unexpected(std::move(refreshed.error()));
    return attempt(access_token());
  }

 private:
  std::string shared_key_;
  mutable std::shared_mutex mutex_;
  mutable SecretString token_;
};

}  // namespace vm::http
