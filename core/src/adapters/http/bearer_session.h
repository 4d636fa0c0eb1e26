#pragma once
// BearerSession: the OAuth access token of one cloud drive adaptor and the rule every
// operation follows with it: run with the current token; when the provider refuses that
// token, obtain a new one once and run once more. Nothing else is retried.
//
// The token sits behind its own lock, which is never held across a request: each attempt
// gets a copy. Any number of threads may use one session.
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "domain/secret.h"
#include "log/log.h"

namespace vm::http {

class BearerSession {
 public:
  // A copy of the current token (empty before the first refresh); never fails, never refreshes.
  SecretString access_token() const {
    std::shared_lock lock(mutex_);
    return token_.clone();
  }
  // The token a successful refresh obtained.
  void store(SecretString token) const {
    std::unique_lock lock(mutex_);
    token_ = std::move(token);
  }

  // Runs `attempt(token)`. When it fails with an error whose is_unauthorized() holds, logs
  // `warning` at Warn under `log_target`, calls `refresh()` (which stores the new token) and
  // runs `attempt` once more; a failed refresh is the result instead.
  template <class Attempt, class Refresh>
  auto with_one_refresh(std::string_view log_target, std::string_view warning, Attempt&& attempt,
                        Refresh&& refresh) const -> decltype(attempt(SecretString())) {
    auto result = attempt(access_token());
    if (result || !result.error().is_unauthorized()) return result;
    log::warn(log_target, warning);
    if (auto refreshed = refresh(); !refreshed) return std::unexpected(std::move(refreshed.error()));
    return attempt(access_token());
  }

 private:
  mutable std::shared_mutex mutex_;
  mutable SecretString token_;
};

}  // namespace vm::http
