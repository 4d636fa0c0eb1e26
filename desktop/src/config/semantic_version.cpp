/*
 * Parses, prints and orders semantic versions. parse takes the text apart from its end: build
 * metadata, then pre-release, then the three numbers, each step cutting off what it has read. It
 * rejects empty identifiers and leading zeros in numeric ones, and the ordering relies on that to
 * compare numeric identifiers without converting them.
 */
#include "config/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace vm::desktop::config {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2" and the callers can reject the gap. The
// pieces are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t pos; (pos = s.find(sep)) != std::string_view::npos; s.remove_prefix(pos + 1))
    out.push_back(s.substr(0, pos));
  out.push_back(s);
  return out;
}

// A number without a leading zero that fits 64 bits.
std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  std::uint64_t v = 0;
  if (!all_digits(s)) return std::unexpected(std::string(what) + " is not a number");
  if (s.size() > 1 && s[0] == '0') return std::unexpected(std::string(what) + " has a leading zero");
  // With digits alone left, overflow is the only way to fail: 18446744073709551616 is one too
  // many.
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc())
    return std::unexpected(std::string(what) + " is too large");
  return v;
}

// Without leading zeros the longer number is the larger, so "9" is below "10" by length, and equal
// lengths compare as text. This also orders numbers beyond 64 bits.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) return a.size() != b.size() ? a.size() <=> b.size() : a.compare(b) <=> 0;
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // Cut first because build metadata may contain "-": "1.0.0+a-b" has no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    for (auto id : split(v.build, '.'))
      if (!identifier_chars(id)) return std::unexpected("Invalid build metadata in version " + std::string(text));
    core = core.substr(0, plus);
  }
  // Only the first "-" separates; "1.0.0-x-y" has the single identifier "x-y".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split(core.substr(dash + 1), '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
        return std::unexpected("Invalid pre-release in version " + std::string(text));
      v.pre_release.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::unexpected("Version " + std::string(text) + " is not major.minor.patch");
  // Parallel to names and parts; the size check above keeps every index valid.
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major version", "minor version", "patch version"};
  for (int i = 0; i < 3; ++i) {
    auto n = number(parts[i], names[i]);
    if (!n) return std::unexpected("Version " + std::string(text) + ": " + n.error());
    *fields[i] = *n;
  }
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) s += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  // Compares two bools, false below true: the version with no pre-release is the greater, and two
  // releases are equal.
  if (pre_release.empty() || other.pre_release.empty()) return pre_release.empty() <=> other.pre_release.empty();
  for (std::size_t i = 0; i < std::min(pre_release.size(), other.pre_release.size()); ++i)
    if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
  // All shared identifiers were equal, so the longer list wins: "1.0.0-rc" is below "1.0.0-rc.1".
  return pre_release.size() <=> other.pre_release.size();
}

}  // namespace vm::desktop::config
