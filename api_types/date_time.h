#pragma once
// DateTime: the one time type of the system, an instant in UTC with nanosecond precision.
// The service's records carry it as RFC 3339 text, read leniently ("T", "t" or a space before
// the time; an optional fraction; then optional white space and "Z", "z", "UTC" in any case
// or a numeric offset such as +02:00 or +0200, which is folded into UTC) and written as
// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z", with the fewest of 3, 6 or 9 fraction
// digits that hold it exactly and no fraction when it is zero. The local index writes the
// same text with "+00:00" in place of "Z".
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vm {

enum class UtcSuffix { Z, Offset };  // "Z" or "+00:00"

class DateTime {
 public:
  constexpr DateTime() = default;  // 1970-01-01T00:00:00Z

  // `nanos` below one second.
  static constexpr DateTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0) {
    DateTime t;
    t.seconds_ = seconds;
    t.nanos_ = nanos;
    return t;
  }
  static DateTime from_time_point(std::chrono::system_clock::time_point tp);
  static DateTime now() { return from_time_point(std::chrono::system_clock::now()); }

  // The error text describes the fault: "input contains invalid characters", "premature end
  // of input", "input is out of range" or "trailing input".
  static std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);
  std::string to_rfc3339(UtcSuffix suffix = UtcSuffix::Z) const;

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t subsec_nanos() const { return nanos_; }
  // Exact within the clock's range and precision.
  std::chrono::system_clock::time_point to_time_point() const;

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

  // The instant `d` later (earlier when `d` is negative).
  friend constexpr DateTime operator+(DateTime t, std::chrono::nanoseconds d) {
    auto whole = std::chrono::floor<std::chrono::seconds>(d);
    std::int64_t seconds = t.seconds_ + whole.count();
    std::int64_t nanos = t.nanos_ + (d - whole).count();
    if (nanos >= 1'000'000'000) {
      ++seconds;
      nanos -= 1'000'000'000;
    }
    return from_unix(seconds, static_cast<std::uint32_t>(nanos));
  }
  friend constexpr DateTime operator-(DateTime t, std::chrono::nanoseconds d) { return t + -d; }

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace vm
