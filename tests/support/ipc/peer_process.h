// A transport peer run as a separate process (the ipc_peer program): its standard input and output
// are pipes, it reports one line per event on its output.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace ipc::testing {

// Whom the peer runs as. By default as the test process itself.
struct PeerAccount {
  bool de_elevated = false;  // through the platform's de-elevated start: the sandbox user, limited token
  std::optional<uid_t> uid;  // a host account of its own (root only), e.g. one that is not the user's
  gid_t gid = 0;
};

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args, const PeerAccount& account = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next report line, or none when the peer said nothing within the time or has exited.
  std::optional<std::string> ReadLine(int timeout_ms = 10000);
  void WriteLine(const std::string& line);
  // Closing its input tells a waiting peer to finish.
  void CloseInput();
  // The exit code, 128 + signal for a killed peer, -1 when it is still running after the time.
  int Wait(int timeout_ms = 10000);
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  std::optional<platform::Process> started_;  // a de-elevated peer
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  int status_ = -1;
};

}  // namespace ipc::testing
