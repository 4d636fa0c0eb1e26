#pragma once
// A private D-Bus session bus for a test: dbus-daemon listening in a folder of its own, with
// no services started on demand (a name nobody owns is simply not there) and every name free
// to own. The daemon ends with the object.
#include <string>

#include "support/files/temp_dir.h"
#include "support/processes/server_process.h"

namespace vm::test {

class PrivateSessionBus {
 public:
  // Whether dbus-daemon is installed (scripts/bootstrap installs dbus).
  static bool available();
  // Throws std::runtime_error when the daemon cannot be started.
  PrivateSessionBus();

  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return daemon_.ready_line(); }

 private:
  TempDir dir_;
  ServerProcess daemon_;
};

}  // namespace vm::test
