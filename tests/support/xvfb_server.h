// A private X display for a test: Xvfb started with -displayfd (it picks a free display number and
// tells it), no TCP listener, stopped when the object goes. Tests that need a real window start one
// each, so parallel tests never share a display.
#pragma once

#include <string>

#include "spawned_server.h"

namespace testsupport {

class XvfbServer {
 public:
  // Starts the server with one screen of the given size and depth 24 (and resolution in dots per
  // inch when dpi is not 0), and waits until it accepts clients. Started() tells whether that worked.
  explicit XvfbServer(int width = 1280, int height = 1024, int dpi = 0);
  bool Started() const { return !display_.empty(); }
  // ":N"
  const std::string& Display() const { return display_; }
  // Sets DISPLAY for this process (and the children it starts) to this server, and, unless a session
  // bus is named already, a bus address where none listens.
  void Use() const;

 private:
  SpawnedServer server_;
  std::string display_;
};

}  // namespace testsupport
