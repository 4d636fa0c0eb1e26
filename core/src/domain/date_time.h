#pragma once
// UTC instants with nanosecond resolution and their RFC 3339 text. The local index stores
// times with the offset "+00:00"; the service's records use "Z".
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vm {

// Nanoseconds since the Unix epoch: covers 1677-09-21 to 2262-04-11.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix { Offset, Z };  // "+00:00" or "Z"

// "2024-05-01T08:30:00.120+00:00": a fraction only when it is not zero, with the fewest of 3,
// 6 or 9 digits that hold it exactly.
std::string format_rfc3339(UtcTime time, UtcSuffix suffix = UtcSuffix::Offset);

// Any RFC 3339 date-time ("T", "t" or a space between date and time, any number of fraction
// digits, "Z" or a numeric offset), converted to UTC. Digits past the ninth are dropped. The
// error is a short description of what is wrong.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// A file time as the platform gives it (seconds and nanoseconds since the epoch); none when
// it lies outside UtcTime's range.
std::expected<UtcTime, std::string> utc_time_from_timespec(long long seconds, long nanoseconds);

UtcTime utc_now();

}  // namespace vm
