#pragma once
// File times as DateTime values (api_types/date_time.h, the one time type).
#include <expected>
#include <string>

#include "api_types/date_time.h"

namespace vm {

// A file time as the platform gives it (seconds and nanoseconds since the epoch); none
// ("time outside the representable range") when the system clock cannot hold it exactly,
// that is outside 1677-09-21 to 2262-04-11.
std::expected<DateTime, std::string> date_time_from_timespec(long long seconds, long nanoseconds);

}  // namespace vm
