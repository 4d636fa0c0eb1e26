/*
 * Judges the browser's redirect from its request target alone, without touching a socket. One
 * check decides whether a request belongs to the waiting sign-in; the two parsers turn its query
 * into a code and a state, or into an error. All three split the query with query_pairs before
 * decoding a value, so an encoded "&" or "=" inside a value cannot start a new pair.
 */
#include "sign_in/oauth_callback.h"

#include <optional>

namespace vm::desktop {

bool is_own_redirect(std::string_view target, std::string_view callback_path, std::string_view expected_state) {
  if (target.substr(0, target.find('?')) != callback_path) return false;
  auto pairs = query_pairs(target);
  if (!pairs) return false;
  std::optional<std::string> state;
  for (const auto& [key, value] : *pairs)
    if (key == "state") state = decode_query_value(value);
  // An absent state is an empty optional, which equals no string, so it fails even against an
  // empty `expected_state`.
  return state == expected_state;
}

CommandResult<OAuthCallback> parse_google_oauth_callback(std::string_view target, std::string_view expected_state) {
  auto pairs = query_pairs(target);
  if (!pairs) return std::unexpected(command_error_from_string("No query parameters in callback"));
  std::optional<std::string> code, state, error;
  // A repeated code or state replaces the earlier one, but the first error stays:
  // "error=a&error=b" reports a.
  for (auto& [key, value] : *pairs) {
    if (key == "code")
      code = decode_query_value(value);
    else if (key == "state")
      state = decode_query_value(value);
    else if (key == "error" && !error)
      error = decode_query_value(value);
  }
  if (!code) {
    if (error) return std::unexpected(command_error_from_string("Google authorization denied: " + *error));
    return std::unexpected(command_error_from_string("No authorization code in callback"));
  }
  OAuthCallback out{SecretString::adopt(*code), {}};
  // This has to precede the comparison below, which dereferences the optional.
  if (!state) return std::unexpected(command_error_from_string("No state in callback"));
  if (*state != expected_state)
    return std::unexpected(command_error_from_string("OAuth state mismatch — possible CSRF"));
  out.state = std::move(*state);
  return out;
}

CommandResult<OAuthCallback> parse_oauth_callback(std::string_view target, std::string_view expected_state) {
  auto pairs = query_pairs(target);
  if (!pairs) return std::unexpected(command_error_from_string("No query parameters in callback"));
  std::optional<std::string> code, state, error;
  // Here a repeated error replaces the earlier one, unlike in the Google parser: "error=a&error=b"
  // reports b.
  for (auto& [name, value] : *pairs) {
    if (name == "code")
      code = decode_query_value(value);
    else if (name == "state")
      state = decode_query_value(value);
    else if (name == "error")
      error = decode_query_value(value);
  }
  // A refusal counts even beside a code.
  if (error) return std::unexpected(command_error_from_string("Microsoft authorization denied: " + *error));
  if (!code) return std::unexpected(command_error_from_string("No authorization code in callback"));
  if (!state) return std::unexpected(command_error_from_string("No state in callback"));
  if (*state != expected_state)
    return std::unexpected(command_error_from_string("OAuth state mismatch — possible CSRF"));
  return OAuthCallback{SecretString::adopt(*code), std::move(*state)};
}

}  // namespace vm::desktop
