#pragma once
// A 128-bit identifier as the service and the storages use it: written as lower-case
// hyphenated text (8-4-4-4-12, 36 characters).
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Parses the hyphenated form (either letter case). Anything else gives nullopt; the
  // record readers report their own error texts around it.
  static std::optional<Uuid> parse_hyphenated(std::string_view text);
  // Parses any of the four forms the records accept: 32 hex digits, the hyphenated form, the
  // hyphenated form in braces, or after "urn:uuid:"; hex digits in either case. The error
  // text names the fault (a bad character and its place, a wrong length or group).
  static std::expected<Uuid, std::string> parse(std::string_view text);

  // A random (version 4) identifier from the operating system's generator.
  static Uuid new_v4();
  // A time-ordered (version 7) identifier: milliseconds since the epoch, then random bits.
  static Uuid new_v7();

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;
  std::string to_string() const;  // lower-case hyphenated
  // The same text in a buffer of its own, for writers that copy it anyway.
  std::array<char, 36> text() const;

  // Written out: a defaulted comparison needs std::array's, which not every standard library
  // provides.
  friend constexpr bool operator==(const Uuid& a, const Uuid& b) { return a.bytes_ == b.bytes_; }
  friend constexpr std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
    for (std::size_t i = 0; i < a.bytes_.size(); ++i)
      if (auto c = a.bytes_[i] <=> b.bytes_[i]; c != 0) return c;
    return std::strong_ordering::equal;
  }

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace vm

template <>
struct std::hash<vm::Uuid> {
  std::size_t operator()(const vm::Uuid& u) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
