#include "xvfb_server.h"

#include <stdlib.h>

namespace testsupport {

namespace {

std::vector<std::string> XvfbArgs(int width, int height, int dpi) {
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                                   "-noreset"};
  if (dpi > 0) {
    args.push_back("-dpi");
    args.push_back(std::to_string(dpi));
  }
  return args;
}

}  // namespace

// Xvfb writes the display number and a line feed to -displayfd once it accepts clients.
XvfbServer::XvfbServer(int width, int height, int dpi) : server_(XvfbArgs(width, height, dpi)) {
  if (server_.Started()) display_ = ":" + server_.Line();
}

void XvfbServer::Use() const { setenv("DISPLAY", display_.c_str(), 1); }

}  // namespace testsupport
