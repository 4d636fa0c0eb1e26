#pragma once
// A raw client of a loopback listener, for tests of the sign-ins' receivers: connects to
// 127.0.0.1:`port`, sends `request` as given (none: closes at once without a byte) and
// reads the reply until the listener closes (at most 10 s). Empty when nothing came back.
#include <cstdint>
#include <optional>
#include <string>

namespace vm::test {

std::string exchange_with_loopback(std::uint16_t port, const std::optional<std::string>& request);

}  // namespace vm::test
