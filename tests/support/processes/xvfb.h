#pragma once
// A private X server for the window tests: Xvfb on the first free display (it picks the
// number itself, so parallel tests never collide), no TCP, one 1280x1024x24 screen. The
// server ends with the object.
#include <string>

#include "support/processes/server_process.h"

namespace vm::test {

class XvfbDisplay {
 public:
  // Throws std::runtime_error when Xvfb cannot be started.
  XvfbDisplay();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  ServerProcess server_;
  std::string display_;
};

}  // namespace vm::test
