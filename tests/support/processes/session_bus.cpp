#include "support/processes/session_bus.h"

#include <unistd.h>

#include <filesystem>

namespace vm::test {
namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

// Writes the daemon's configuration into `dir` and returns its path.
std::string bus_config(const TempDir& dir) {
  return dir
      .write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + (dir / "bus").string() +
                             R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
      .string();
}

}  // namespace

bool PrivateSessionBus::available() { return ::access(kDaemon, X_OK) == 0; }

// The daemon prints its address and a newline once it takes connections.
PrivateSessionBus::PrivateSessionBus()
    : daemon_({kDaemon, "--config-file=" + bus_config(dir_), "--nofork", "--print-address=1"},
              "is the package dbus installed?") {}

}  // namespace vm::test
