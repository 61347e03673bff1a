#include "xvfb_server.h"

#include <stdlib.h>

#include "sandbox_env.h"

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

void XvfbServer::Use() const {
  setenv("DISPLAY", display_.c_str(), 1);
  // With a display but no session bus, the first D-Bus client (SDL's video start-up) autolaunches
  // one: it forks the running program, whose child allocates before its exec, which can hang for
  // ever under a sanitizer; and the failed launch leaks inside libdbus. A path where no bus listens
  // makes every client fail at once. A test's own bus (SessionBus) stays.
  const std::string no_bus = "unix:path=" + (SandboxRoot() / "no-session-bus").string();
  setenv("DBUS_SESSION_BUS_ADDRESS", no_bus.c_str(), 0);
}

}  // namespace testsupport
