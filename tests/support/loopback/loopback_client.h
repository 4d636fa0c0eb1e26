#pragma once
// A raw TCP client to a port on 127.0.0.1 (or ::1), for tests that play a browser byte by byte,
// and a port held on one loopback address as another local program would.
#include <cstdint>
#include <string>
#include <string_view>

namespace vm::test {

// A connected socket, or -1 when nothing accepts on the port.
int connect_loopback(std::uint16_t port);
// The same on ::1.
int connect_loopback_ipv6(std::uint16_t port);
// A socket listening on `port` of 127.0.0.1 (AF_INET) or ::1 (AF_INET6), or -1 when taken.
int listen_loopback(int family, std::uint16_t port);
// Sends all of `data` (no signal on a closed peer); false when the peer is gone.
bool send_all(int fd, std::string_view data);
// Everything received until the peer closes.
std::string read_to_close(int fd);

}  // namespace vm::test
