#pragma once
// A raw TCP client to a port on 127.0.0.1, for tests that play a browser byte by byte.
#include <cstdint>
#include <string>
#include <string_view>

namespace vm::test {

// A connected socket, or -1 when nothing accepts on the port.
int connect_loopback(std::uint16_t port);
// Sends all of `data` (no signal on a closed peer); false when the peer is gone.
bool send_all(int fd, std::string_view data);
// Everything received until the peer closes.
std::string read_to_close(int fd);

}  // namespace vm::test
