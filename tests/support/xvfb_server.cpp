#include "xvfb_server.h"

#include <stdlib.h>

namespace testsupport {

// Xvfb writes the display number and a line feed to -displayfd once it accepts clients.
XvfbServer::XvfbServer(int width, int height)
    : server_({"Xvfb", "-displayfd", "3", "-screen", "0",
               std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"}) {
  if (server_.Started()) display_ = ":" + server_.Line();
}

void XvfbServer::Use() const { setenv("DISPLAY", display_.c_str(), 1); }

}  // namespace testsupport
