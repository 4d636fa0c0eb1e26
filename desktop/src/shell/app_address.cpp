/*
 * Turns an address of the app's own scheme into the path and query to serve. The bytes are checked
 * first, then the text is taken from the front: scheme, authority, and the rest up to the
 * fragment.
 */
#include "shell/app_address.h"

#include <algorithm>

namespace vm::desktop {
namespace {

// Only `text` is folded, and only A to Z, so `lower` must already be in lower case.
bool same_letters(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

}  // namespace

std::optional<std::string> app_address(std::string_view uri) {
  constexpr std::string_view kScheme = "vaultmere://";
  constexpr std::string_view kHost = "localhost";
  auto outside_ascii = [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte >= 0x7f;
  };
  if (std::ranges::any_of(uri, outside_ascii)) return std::nullopt;
  if (uri.size() < kScheme.size() || !same_letters(uri.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  if (!same_letters(rest.substr(0, authority_end), kHost)) return std::nullopt;
  std::string_view path = rest.substr(authority_end);
  path = path.substr(0, std::min(path.find('#'), path.size()));
  std::string request(path);
  if (request.empty() || request.front() != '/') request.insert(0, "/");
  return request;
}

}  // namespace vm::desktop
