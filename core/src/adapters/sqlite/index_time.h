#pragma once
// The text of the local index's time columns: RFC 3339 with the offset "+00:00", written by
// DateTime and read back strictly, so that a damaged row says where its time goes wrong.
#include <expected>
#include <string>
#include <string_view>

#include "api_types/date_time.h"

namespace vm {

// "2024-05-01T08:30:00.120+00:00".
inline std::string format_index_time(const DateTime& time) { return time.to_rfc3339(UtcSuffix::Offset); }

// Any RFC 3339 date-time ("T", "t" or a space between date and time, any number of fraction
// digits, "Z" or a numeric offset "+HH:MM"), converted to UTC. Digits past the ninth are
// dropped; a leap second lands on the next second. The error is a short description of what
// is wrong and where ("expected a four-digit year at position 1"). Instants the system
// clock cannot hold (outside 1677-09-21 to 2262-04-11) are refused.
std::expected<DateTime, std::string> parse_index_time(std::string_view text);

}  // namespace vm
