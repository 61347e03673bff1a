// A server program a test starts and ends: the program tells on file descriptor 3, in one line,
// that it serves (Xvfb its display number, dbus-daemon its address); the object waits for that line
// and ends the program (SIGTERM) when it goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class SpawnedServer {
 public:
  // Starts `args` (looked up on PATH when the first has no slash), its standard streams on
  // /dev/null, and waits up to 20 s for its line.
  explicit SpawnedServer(std::vector<std::string> args);
  ~SpawnedServer();
  SpawnedServer(const SpawnedServer&) = delete;
  SpawnedServer& operator=(const SpawnedServer&) = delete;

  bool Started() const { return !line_.empty(); }
  // The line without its line feed.
  const std::string& Line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

}  // namespace testsupport
