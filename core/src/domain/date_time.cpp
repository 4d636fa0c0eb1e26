#include "domain/date_time.h"

#include <cstdint>
#include <limits>

namespace vm {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Whole seconds that fit nanoseconds since the epoch in 64 bits with any fraction added.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond + 1;

}  // namespace

std::expected<DateTime, std::string> date_time_from_timespec(long long secs, long nanos) {
  if (secs > kMaxSeconds || secs < kMinSeconds || nanos < 0 || nanos >= kNanosPerSecond)
    return std::unexpected(std::string("time outside the representable range"));
  return DateTime::from_unix(static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(nanos));
}

}  // namespace vm
