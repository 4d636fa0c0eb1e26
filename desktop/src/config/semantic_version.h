#pragma once
// Semantic versions ("1.4.0", "2.0.0-rc.1+build.5") and their precedence: numbers first, a
// pre-release below its release, pre-release identifiers compared field by field (numeric
// ones as numbers, below alphanumeric ones); build metadata is kept but never compared.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vm::desktop::config {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;

  // The error names the text and its first fault.
  static std::expected<SemanticVersion, std::string> parse(std::string_view text);
  std::string to_string() const;

  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

}  // namespace vm::desktop::config
