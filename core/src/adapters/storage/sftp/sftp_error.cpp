#include "adapters/storage/sftp/sftp_error.h"

#include <algorithm>
#include <array>
#include <string>

namespace vm {
namespace {

// The phrases are ASCII and none contains a letter that a non-ASCII character lower-cases to
// on its own (the Kelvin sign gives "k"; the dotted capital I gives "i" plus a combining
// mark, which breaks the phrase), so ASCII lower-casing decides exactly as full Unicode
// lower-casing would.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  std::string lower = ascii_lower(text);
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

}  // namespace

bool is_not_found_message(std::string_view display_text) {
  static constexpr std::array<std::string_view, 4> phrases{"no such file", "not found", "no such path",
                                                           "does not exist"};
  return contains_any(display_text, phrases);
}

bool is_already_exists_message(std::string_view display_text) {
  static constexpr std::array<std::string_view, 2> phrases{"already exists", "file exists"};
  return contains_any(display_text, phrases);
}

StorageError map_sftp_error(const sftp::SftpFailure& failure, std::string_view context) {
  static constexpr std::array<std::string_view, 2> refusals{"permission denied", "access denied"};
  const std::string& m = failure.text();
  std::string message = std::string(context) + ": " + m;
  if (is_not_found_message(m)) return StorageError::not_found(std::move(message), failure.as_cause());
  if (contains_any(m, refusals)) return StorageError::permission_denied(std::move(message), failure.as_cause());
  return StorageError::network(std::move(message), failure.as_cause());
}

bool is_not_found_message(const StorageError& e) { return is_not_found_message(e.to_string()); }
bool is_already_exists_message(const StorageError& e) { return is_already_exists_message(e.to_string()); }

}  // namespace vm
