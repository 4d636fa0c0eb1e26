#include "support/processes/xvfb.h"

namespace vm::test {

// Xvfb writes the display number and a newline once it accepts clients.
XvfbDisplay::XvfbDisplay()
    : server_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
              "is the package xvfb installed?"),
      display_(":" + server_.ready_line()) {}

}  // namespace vm::test
